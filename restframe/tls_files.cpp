#include "restframe/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvalis::restframe {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

base::Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("{}: {}", what, buf);
}

struct Profile {
  bool rsa = false;
  std::string common_name;  // empty: none
  std::string organization;
  long not_before_seconds = 0;  // offset from now
  long valid_days = 0;
  bool ca = false;
  std::string key_usage;
  std::string subject_alt_names;
};

// Serial numbers are uniformly random below 2^128.
base::Status SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Fail(SslError("random serial"));
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return base::Fail(SslError("serial number"));
  }
  return base::Ok();
}

base::Status AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return base::Fail(SslError("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(SslError("certificate extension"));
  return base::Ok();
}

base::Result<PKeyPtr> MakeKey(bool rsa) {
  PKeyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) return base::Fail(SslError("generate key"));
  return key;
}

base::Result<X509Ptr> MakeCertificate(EVP_PKEY* key, const Profile& p) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return base::Fail(SslError("new certificate"));
  if (auto st = SetRandomSerial(cert.get()); !st) return base::Fail(st.error());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), p.not_before_seconds);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(p.valid_days), 0, nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()),
                                      -1, -1, 0) == 1;
  };
  if (!add("O", p.organization) || (!p.common_name.empty() && !add("CN", p.common_name))) {
    return base::Fail(SslError("certificate subject"));
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  const std::pair<int, std::string> extensions[] = {
      {NID_basic_constraints, p.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, "critical," + p.key_usage},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, p.subject_alt_names},
  };
  for (const auto& [nid, value] : extensions) {
    if (auto st = AddExtension(cert.get(), nid, value); !st) return base::Fail(st.error());
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return base::Fail(SslError("sign certificate"));
  return cert;
}

base::Result<std::string> ToPem(const std::function<int(BIO*)>& encode) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || encode(bio.get()) != 1) return base::Fail(SslError("encode pem"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct PemPair {
  std::string cert;
  std::string key;
};

base::Result<PemPair> MakePair(const Profile& p) {
  auto key = MakeKey(p.rsa);
  if (!key) return base::Fail(key.error());
  auto cert = MakeCertificate(key->get(), p);
  if (!cert) return base::Fail(cert.error());
  auto cert_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  if (!cert_pem) return base::Fail(cert_pem.error());
  // Traditional forms: "RSA PRIVATE KEY" (PKCS #1) and "EC PRIVATE KEY" (SEC 1).
  auto key_pem = ToPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!key_pem) return base::Fail(key_pem.error());
  return PemPair{*cert_pem, *key_pem};
}

}  // namespace

base::Result<std::string> MakeTempPath(const std::string& prefix) {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) return base::Fail("temporary folder: " + ec.message());
  std::string tmpl = dir + "/" + prefix + "XXXXXX.pem";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), 4);
  if (fd < 0) return base::Fail(base::SysError("open", tmpl, errno));
  close(fd);
  return std::string(buf.data());
}

base::Status WritePrivateFile(const std::string& path, const std::string& content, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::SysError("chmod", path, e));
  }
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return base::Fail(base::SysError("write", path, e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return base::Fail(base::SysError("close", path, errno));
  return base::Ok();
}

base::Result<CertPaths> generateSelfSignedCertFiles(const std::string& cert_out, const std::string& key_out) {
  CertPaths paths{cert_out, key_out};
  if (paths.cert.empty()) {
    auto p = MakeTempPath("webframe_cert_");
    if (!p) return base::Fail(p.error());
    paths.cert = *p;
  }
  if (paths.key.empty()) {
    auto p = MakeTempPath("webframe_key_");
    if (!p) return base::Fail(p.error());
    paths.key = *p;
  }
  Profile profile{.rsa = true,
                  .common_name = "webframe",
                  .organization = "Quellmark",
                  .not_before_seconds = -3600,
                  .valid_days = 365,
                  .ca = true,
                  .key_usage = "digitalSignature,keyEncipherment,keyCertSign",
                  .subject_alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1"};
  auto pair = MakePair(profile);
  if (!pair) return base::Fail(pair.error());
  if (auto st = WritePrivateFile(paths.cert, pair->cert, 0644); !st) return base::Fail(st.error());
  if (auto st = WritePrivateFile(paths.key, pair->key, 0600); !st) return base::Fail(st.error());
  return paths;
}

base::Status EnsureSelfSignedCert(const std::string& cert_path, const std::string& key_path) {
  std::error_code ec;
  if (std::filesystem::exists(cert_path, ec) && std::filesystem::exists(key_path, ec)) return base::Ok();
  Profile profile{.rsa = false,
                  .common_name = "",
                  .organization = "Orvalis HQ",
                  .not_before_seconds = 0,
                  .valid_days = 3650,
                  .ca = false,
                  .key_usage = "digitalSignature,keyEncipherment",
                  .subject_alt_names = "DNS:localhost"};
  auto pair = MakePair(profile);
  if (!pair) return base::Fail(pair.error());
  // The key goes first so a certificate never sits beside a stale key.
  if (auto st = WritePrivateFile(key_path, pair->key, 0600); !st) return st;
  return WritePrivateFile(cert_path, pair->cert, 0644);
}

base::Status CheckPemPair(const std::string& certPEM, const std::string& keyPEM) {
  BioPtr cert_bio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return base::Fail(SslError("tls: parse certificate"));
  BioPtr key_bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  PKeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return base::Fail(SslError("tls: parse private key"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return base::Ok();
}

}  // namespace orvalis::restframe
