// A throwaway certificate authority and server certificates, made with the
// `openssl` command in a folder of their own (gone at the end), for the TLS
// tests: a certificate for 127.0.0.1 and localhost, a second one like it,
// one for another host and one that has expired, each with its key.
#pragma once

#include <filesystem>
#include <string>

namespace velmora_test {

struct CertPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class Pki {
 public:
  Pki();  // throws std::runtime_error when openssl fails
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path authority() const { return dir_ / "ca.pem"; }
  // Common name "good": 127.0.0.1 and localhost.
  [[nodiscard]] CertPair good() const { return pair("good"); }
  // Common name "second": the same names, another key.
  [[nodiscard]] CertPair second() const { return pair("second"); }
  // For other.example only.
  [[nodiscard]] CertPair wrong_host() const { return pair("wrong-host"); }
  // 127.0.0.1 and localhost, valid only in 2020.
  [[nodiscard]] CertPair expired() const { return pair("expired"); }

 private:
  [[nodiscard]] CertPair pair(const std::string& name) const {
    return {dir_ / (name + ".pem"), dir_ / (name + ".key")};
  }
  std::filesystem::path dir_;
};

// The common name of the certificate that a TLS server on 127.0.0.1:`port`
// presents (checked against `authority`), or the error's text.
std::string served_common_name(unsigned short port,
                               const std::filesystem::path& authority);

}  // namespace velmora_test
