/*
 * Creates a throw-away CA and a server certificate in a directory by running the openssl tool, or
 * reuses them when they are already there. It first writes an extension file. That file's
 * subjectAltName tags each name as IP or DNS. The three openssl steps then run in order under one
 * 60-second context, and the CSR and extension files are deleted only after all steps succeed.
 */
#include "test_ca.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/process.h"

namespace nolvane::devhub {

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::string altName(const std::string& name) {
  unsigned char buf[16];
  bool ip = inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
  return (ip ? "IP:" : "DNS:") + name;
}

}  // namespace

Result<TlsFiles> ensureTestCertificates(const std::string& dir, const std::vector<std::string>& names) {
  TlsFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  // If any of the three files is missing or unreadable, all of them are made again.
  if (exists(f.caCert) && exists(f.serverCert) && exists(f.serverKey)) return f;
  // EEXIST is tolerated so an existing dir is reused, but that dir's mode is left unchanged.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir " + dir, errno));

  std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  std::string sans;
  for (const auto& n : names) sans += (sans.empty() ? "" : ",") + altName(n);
  auto written = writeFileAtomic(ext,
                                 "basicConstraints=critical,CA:FALSE\n"
                                 "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage=serverAuth\n"
                                 "subjectAltName=" + sans + "\n",
                                 0600);
  if (!written) return fail(written.error());

  // Keys are made inside dir (mode 0700), so they are never readable by others.
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  // The order matters: signing needs the CA key and certificate from the first step and the CSR
  // from the second.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", caKey, "-out", f.caCert, "-days", "30", "-subj", "/CN=nolvane devhub test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       f.serverKey, "-out", csr, "-subj", "/CN=" + (names.empty() ? std::string("localhost") : names.front())},
      {"openssl", "x509", "-req", "-in", csr, "-CA", f.caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
       f.serverCert, "-days", "30", "-extfile", ext},
  };
  for (const auto& argv : steps) {
    auto st = runChecked(ctx, "openssl " + argv[1], argv);
    // The first failure stops the run and leaves the CSR and extension files on disk.
    if (!st) return wrapErr("test CA", st.error());
  }
  ::unlink(csr.c_str());
  ::unlink(ext.c_str());
  return f;
}

}  // namespace nolvane::devhub
