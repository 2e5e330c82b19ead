#include "support/pki.hpp"

#include "support/process.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#if VELMORA_TLS
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace velmora_test {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  Process run("/usr/bin/openssl", args);
  const ProcessResult result = run.wait(30s);
  if (!result.exited || result.status != 0) {
    throw std::runtime_error("openssl failed: " + result.err);
  }
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace

Pki::Pki() {
  std::string pattern = (fs::temp_directory_path() / "velmora-pki-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  const std::string d = dir_.string() + "/";
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:P-256", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", d + "ca.key", "-out", d + "ca.pem", "-subj",
                       "/CN=velmora test authority", "-days", "2", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(ca);

  write(dir_ / "local.ext",
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        "extendedKeyUsage=serverAuth\n");
  write(dir_ / "other.ext",
        "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n");
  // `openssl ca` for the one with dates in the past.
  write(dir_ / "index.txt", "");
  write(dir_ / "serial", "1000\n");
  write(dir_ / "ca.cnf",
        "[ca]\ndefault_ca = test\n[test]\n"
        "database = " + d + "index.txt\nnew_certs_dir = " + d + "\n"
        "serial = " + d + "serial\ncertificate = " + d + "ca.pem\n"
        "private_key = " + d + "ca.key\ndefault_md = sha256\n"
        "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n");

  const auto leaf = [&](const std::string& name, const std::string& ext,
                        bool expired) {
    std::vector<std::string> request = {"req"};
    request.insert(request.end(), ec_key.begin(), ec_key.end());
    request.insert(request.end(), {"-keyout", d + name + ".key", "-out",
                                   d + name + ".csr", "-subj", "/CN=" + name});
    openssl(request);
    if (expired) {
      openssl({"ca", "-batch", "-config", d + "ca.cnf", "-startdate",
               "20200101000000Z", "-enddate", "20200102000000Z", "-extfile",
               d + ext, "-notext", "-in", d + name + ".csr", "-out",
               d + name + ".pem"});
    } else {
      openssl({"x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem",
               "-CAkey", d + "ca.key", "-CAcreateserial", "-days", "2",
               "-extfile", d + ext, "-out", d + name + ".pem"});
    }
  };
  leaf("good", "local.ext", false);
  leaf("second", "local.ext", false);
  leaf("wrong-host", "other.ext", false);
  leaf("expired", "local.ext", true);
}

Pki::~Pki() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string served_common_name(unsigned short port, const fs::path& authority) {
#if VELMORA_TLS
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, authority.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out = "connect failed";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      X509* cert = SSL_get1_peer_certificate(ssl);
      char name[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName,
                                name, sizeof(name));
      out = name;
      X509_free(cert);
      SSL_shutdown(ssl);
    } else {
      out = "handshake failed";
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(context);
  return out;
#else
  (void)port;
  (void)authority;
  return "TLS support not compiled in";
#endif
}

}  // namespace velmora_test
