#!/usr/bin/env python3
"""Asks an X window to close, as a window manager's close button does
(WM_DELETE_WINDOW), so the app sees a close request, not a destroyed window.
usage: x_close.py <window id>"""
import ctypes
import sys

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit("cannot open the display")
ev = Event()
ev.client.type = 33  # ClientMessage
ev.client.window = int(sys.argv[1], 0)
ev.client.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
ev.client.format = 32
ev.client.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
if not x.XSendEvent(dpy, ev.client.window, 0, 0, ctypes.byref(ev)):
    sys.exit("XSendEvent failed")
x.XFlush(dpy)
x.XCloseDisplay(dpy)
