/*
 * Keeps a private certificate authority and a server certificate signed by it in one folder,
 * reusing what is still good and making the rest. ensure_certificates drives it: it prepares the
 * folder, settles the authority first because the server certificate depends on it, sorts the
 * host's names by what that authority may vouch for, then reuses or reissues the server pair and
 * hands everything back as PEM text. Files are checked for privacy before a key is read and
 * replaced by renaming. Failures surface as TlsFolderError, and the folder is the only state that
 * lasts between calls.
 */
#include "core/tls_authority.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace tillport::tls {
namespace {

// The free function is part of the type, so the deleter holds no data, and one template serves
// every OpenSSL type below. unique_ptr does not call it for null.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// OpenSSL's own words for the last failure, and its queue emptied.
std::string openssl_reason() {
  std::string text;
  // ERR_get_error removes the oldest entry each time, so the reasons are joined oldest first and
  // the queue is empty when the loop ends.
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return text.empty() ? "unknown OpenSSL failure" : text;
}

[[noreturn]] void fail(const std::string& what) {
  throw TlsFolderError(what + " (" + openssl_reason() + ")");
}

// Only exactly 1 counts as success. Calls that report otherwise are turned into a comparison by
// the caller: X509_sign returns the signature's size, so it is passed as "> 0".
void check(int ok, const char* step) {
  if (ok != 1) fail(std::string("making the TLS certificates failed at ") + step);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TlsFolderError("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string delete_advice(const fs::path& path) {
  return "; delete " + path.string() + " to have it made anew";
}

// Failing to find out who may read the key is treated like finding that others may: the key is not
// used in either case.
void refuse_shared_key(const fs::path& path, const FilePrivacy& privacy) {
  std::optional<FilePrivacy::Sharing> sharing;
  try {
    sharing = privacy.shared(path);
  } catch (const Error& e) {
    throw TlsFolderError(e.what());
  }
  if (sharing) {
    throw TlsFolderError("the key " + path.string() + " may be read by " + sharing->who +
                         ": make it readable by its owner alone (" + sharing->remedy +
                         "), or delete it to have a new one made");
  }
}

Key load_key(const fs::path& path, const FilePrivacy& privacy) {
  refuse_shared_key(path, privacy);
  const std::string pem = read_file(path);
  // The BIO reads straight from `pem` without copying it, so `pem` has to outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The message below is our own, so the parser's entries are dropped; left in the queue, they
  // would turn up in the reason of some later failure.
  ERR_clear_error();
  if (!key) throw TlsFolderError(path.string() + " is not a PEM private key" + delete_advice(path));
  return key;
}

// Every certificate of a PEM file, in order.
std::vector<Cert> load_certificates(const fs::path& path) {
  const std::string pem = read_file(path);
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<Cert> certificates;
  while (Cert cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    certificates.push_back(std::move(cert));
  }
  // The read that ends the loop leaves an error in the queue even when certificates were found
  // before it.
  ERR_clear_error();
  if (certificates.empty()) {
    throw TlsFolderError(path.string() + " holds no PEM certificate" + delete_advice(path));
  }
  return certificates;
}

std::string to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given: the key is written unencrypted, and the file's
  // permissions are what protects it. That is why it is stored through write_private.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Writes `content` to `path` whole or not at all, readable by its owner
// alone: into a fresh file beside it, made private before a byte is
// written, then renamed over it in one step.
void write_private(const fs::path& path, const std::string& content, const FilePrivacy& privacy) {
  // The fresh file lies in the same folder, so the rename stays within one file system: "ca.key"
  // is written as ".ca.key.new" first.
  const fs::path fresh = path.parent_path() / ("." + path.filename().string() + ".new");
  std::error_code ec;
  // A file left by an interrupted run is removed, since opening it with trunc would empty it but
  // keep its old permissions.
  fs::remove(fresh, ec);
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    if (!out) throw TlsFolderError("cannot write " + fresh.string());
    try {
      privacy.make_private(fresh);
    } catch (const Error& e) {
      out.close();
      fs::remove(fresh, ec);
      throw TlsFolderError(e.what());
    }
    out << content;
    // Buffered output may fail only when it is flushed, so the stream is tested after that;
    // otherwise a full disk could let a cut-off file replace a good one.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(fresh, ec);
      throw TlsFolderError("cannot write " + path.string());
    }
  }
  // The stream was closed at the end of the block above; some systems refuse to rename a file that
  // is still open.
  fs::rename(fresh, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    throw TlsFolderError("cannot replace " + path.string() + ": " + ec.message());
  }
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make an ECDSA P-256 key");
  return key;
}

// Certificate times are in UTC, hence timegm and not mktime, which would read them as local time.
// A time that cannot be read becomes the clock's epoch.
Clock::time_point to_time_point(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return Clock::time_point{};
  return Clock::from_time_t(timegm(&tm));
}

void set_validity(X509* cert, Clock::time_point from, Clock::time_point until) {
  // X509_getm_notBefore returns the certificate's own field, so setting it changes the certificate
  // and there is nothing to free.
  check(ASN1_TIME_set(X509_getm_notBefore(cert), Clock::to_time_t(from)) != nullptr,
        "the start of validity");
  check(ASN1_TIME_set(X509_getm_notAfter(cert), Clock::to_time_t(until)) != nullptr,
        "the end of validity");
}

void set_random_serial(X509* cert) {
  Bignum number(BN_new());
  // At most 127 bits fit 16 bytes with the top bit clear, so the serial stays positive without an
  // extra leading byte in its encoding.
  check(BN_rand(number.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  Integer serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  check(serial != nullptr, "BN_to_ASN1_INTEGER");
  check(X509_set_serialNumber(cert, serial.get()), "X509_set_serialNumber");
}

// `value` is in the syntax of OpenSSL's configuration files. `context` says which certificates
// "hash" and "keyid" refer to. X509_add_ext stores a copy at the end of the list, so `extension`
// is still freed here.
void add_extension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension) fail("cannot make the certificate extension " + std::string(OBJ_nid2sn(nid)));
  check(X509_add_ext(cert, extension.get(), -1), "X509_add_ext");
}

// `name` is changed in place: callers pass the subject held by the certificate itself. A length of
// -1 means that the text ends at its NUL.
void set_common_name(X509_NAME* name, const std::string& text) {
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("tillport"), -1, -1, 0),
        "the organisation name");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1, 0),
        "the common name");
}

// The address ranges a till's own authority may vouch for besides the
// host's names: loopback, private and link-local ranges, as name
// constraints want them (address/mask).
constexpr std::array kPrivateRanges = {
    "127.0.0.0/255.0.0.0",
    "10.0.0.0/255.0.0.0",
    "172.16.0.0/255.240.0.0",
    "192.168.0.0/255.255.0.0",
    "169.254.0.0/255.255.0.0",
    "100.64.0.0/255.192.0.0",
    "::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fc00::/fe00::",
    "fe80::/ffc0::",
};

// A colon is enough to tell them apart, as IPv4 text has none. The argument is expected to be an
// address already.
bool is_ipv6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string full_mask(const std::string& address) {
  return is_ipv6(address) ? "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" : "255.255.255.255";
}

Cert make_authority(EVP_PKEY* key, const ServerIdentity& identity, Clock::time_point now) {
  Cert cert(X509_new());
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  set_random_serial(cert.get());
  // identity_of_host puts "localhost" first and the host's name second, so {"localhost", "till1"}
  // gives "tillport authority of till1". With one name that one is used; the list must not be
  // empty.
  const std::string host =
      identity.dns_names.size() > 1 ? identity.dns_names[1] : identity.dns_names.front();
  set_common_name(X509_get_subject_name(cert.get()), "tillport authority of " + host);
  // The authority signs itself, so issuer and subject are the same name.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "the issuer");
  set_validity(cert.get(), now - std::chrono::hours(1), now + kAuthorityValidity);
  // The public key must be in place before the subject key identifier is added below, since "hash"
  // is computed from it.
  check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  // A path length of 0 lets this authority sign server certificates, but no further authority
  // beneath itself.
  add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(cert.get(), context, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), context, NID_subject_key_identifier, "hash");
  std::string constraints = "critical";
  for (const auto& name : identity.dns_names) constraints += ",permitted;DNS:" + name;
  for (const char* range : kPrivateRanges) constraints += std::string(",permitted;IP:") + range;
  for (const auto& address : identity.addresses) {
    constraints += ",permitted;IP:" + address + "/" + full_mask(address);
  }
  add_extension(cert.get(), context, NID_name_constraints, constraints);
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "signing the authority");
  return cert;
}

// `names` must not be empty: its first entry becomes the common name and starts the list of
// alternative names. The caller passes only names and addresses that the authority permits.
Cert make_server(EVP_PKEY* key, X509* authority, EVP_PKEY* authority_key,
                 const std::vector<std::string>& names, const std::vector<std::string>& addresses,
                 Clock::time_point now) {
  Cert cert(X509_new());
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  set_random_serial(cert.get());
  set_common_name(X509_get_subject_name(cert.get()), names.front());
  // Verifiers find the signer by matching this name with the authority's subject, so it is copied
  // from there.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(authority)), "the issuer");
  // Started an hour back, for clocks a little behind; the whole span stays
  // within kServerValidity.
  const auto start = now - std::chrono::hours(1);
  set_validity(cert.get(), start, start + kServerValidity);
  check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Unlike in make_authority, issuer and subject differ here: "hash" takes the server's key, while
  // "keyid:always" takes the key identifier of the authority and fails if it has none.
  X509V3_set_ctx(&context, authority, cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), context, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), context, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), context, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), context, NID_authority_key_identifier, "keyid:always");
  std::string alt;
  for (const auto& name : names) alt += (alt.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : addresses) alt += ",IP:" + address;
  add_extension(cert.get(), context, NID_subject_alt_name, alt);
  check(X509_sign(cert.get(), authority_key, EVP_sha256()) > 0, "signing the server certificate");
  return cert;
}

// An address as the certificate holds it (4 or 16 bytes), in the usual
// text ("192.0.2.1", "::1").
std::optional<std::string> address_text(const ASN1_OCTET_STRING* bytes) {
  const unsigned char* data = ASN1_STRING_get0_data(bytes);
  // The length alone tells the family. Any other length yields nothing, and alt_names then skips
  // the entry.
  switch (ASN1_STRING_length(bytes)) {
    case 4: {
      boost::asio::ip::address_v4::bytes_type v4;
      std::copy(data, data + 4, v4.begin());
      return boost::asio::ip::address_v4(v4).to_string();
    }
    case 16: {
      boost::asio::ip::address_v6::bytes_type v6;
      std::copy(data, data + 16, v6.begin());
      return boost::asio::ip::address_v6(v6).to_string();
    }
    default:
      return std::nullopt;
  }
}

// The DNS names and IP addresses (in text) of a certificate's
// subjectAltName, in its order.
void alt_names(X509* cert, std::vector<std::string>& names, std::vector<std::string>& addresses) {
  Names list(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // A certificate without the extension adds nothing to either list. Results are appended, so
  // callers pass empty lists.
  if (!list) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(list.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(list.get(), i);
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* text = entry->d.dNSName;
      // The length is taken from the string object, as its bytes need not be read as
      // NUL-terminated text.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                         static_cast<std::size_t>(ASN1_STRING_length(text)));
    } else if (entry->type == GEN_IPADD) {
      if (auto text = address_text(entry->d.iPAddress)) addresses.push_back(*text);
    }
  }
}

// Whether the authority's name constraints allow a name (`type` GEN_DNS)
// or an address (GEN_IPADD): a server certificate naming one they do not
// would be refused by browsers.
bool permitted(X509* authority, int type, const std::string& value) {
  // The question is put to OpenSSL itself: a throwaway certificate carrying just this one
  // alternative name is checked against the constraints, so the matching rules need not be
  // repeated here.
  std::unique_ptr<NAME_CONSTRAINTS, Deleter<NAME_CONSTRAINTS_free>> constraints(
      static_cast<NAME_CONSTRAINTS*>(
          X509_get_ext_d2i(authority, NID_name_constraints, nullptr, nullptr)));
  // An authority without name constraints may vouch for any name.
  if (!constraints) return true;
  Names names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* entry = GENERAL_NAME_new();
  // The list owns the entry from here on, and the entry owns the value set into it below; freeing
  // `names` frees all of them.
  sk_GENERAL_NAME_push(names.get(), entry);
  if (type == GEN_IPADD) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
    // Text that is no IP address counts as not permitted, so the caller lists it as left out.
    if (ip == nullptr) return false;
    GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  }
  Cert probe(X509_new());
  // The names are encoded into the probe, so `names` remains ours to free.
  X509_add1_ext_i2d(probe.get(), NID_subject_alt_name, names.get(), 0, 0);
  // The check reads the extensions OpenSSL caches on first use.
  X509_check_purpose(probe.get(), -1, 0);
  const bool ok = NAME_CONSTRAINTS_check(probe.get(), constraints.get()) == X509_V_OK;
  // A refusal is an ordinary answer here, so nothing of it may stay in the queue.
  ERR_clear_error();
  return ok;
}

std::string fingerprint(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  check(X509_digest(cert, EVP_sha256(), digest.data(), &size), "X509_digest");
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // Room for a colon, two digits and the NUL. The 32 bytes of SHA-256 give 32 * 2 + 31 = 95
    // characters, like "0A:FF:...".
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += hex;
  }
  return text;
}

// The first moment counts as valid and the last does not, so a certificate is expired at the very
// instant of its end.
bool valid_at(X509* cert, Clock::time_point at) {
  return to_time_point(X509_get0_notBefore(cert)) <= at &&
         at < to_time_point(X509_get0_notAfter(cert));
}

struct Folder {
  fs::path ca_crt, ca_key, server_crt, server_key;
  explicit Folder(const fs::path& dir)
      : ca_crt(dir / "ca.crt"),
        ca_key(dir / "ca.key"),
        server_crt(dir / "server.crt"),
        server_key(dir / "server.key") {}
};

void prepare_folder(const fs::path& folder, const FilePrivacy& privacy) {
  std::error_code ec;
  // A folder that already exists is no error, and it is made private again on each call.
  fs::create_directories(folder, ec);
  if (ec) {
    throw TlsFolderError("cannot make the TLS folder " + folder.string() + ": " + ec.message());
  }
  try {
    privacy.make_private_folder(folder);
  } catch (const Error& e) {
    throw TlsFolderError(e.what());
  }
  const fs::path probe = folder / ".write-check";
  // Creating a file is the real test, as permission bits do not show a read-only file system. The
  // temporary stream closes at the end of the statement, before the file is removed. Doing this
  // first reports the trouble before any key is made.
  const bool written = static_cast<bool>(std::ofstream(probe, std::ios::binary));
  fs::remove(probe, ec);
  if (!written) throw TlsFolderError("the TLS folder " + folder.string() + " cannot be written");
}

}  // namespace

// The order matters, as make_authority takes the second DNS name for the host's. An empty host
// name, or "localhost" itself, adds nothing, and the list then holds "localhost" alone. Repeated
// addresses are kept once.
ServerIdentity identity_of_host(const std::string& host_name,
                                const std::vector<std::string>& addresses) {
  ServerIdentity identity;
  auto add = [](std::vector<std::string>& list, const std::string& value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) {
      list.push_back(value);
    }
  };
  add(identity.dns_names, "localhost");
  add(identity.dns_names, host_name);
  add(identity.addresses, "127.0.0.1");
  add(identity.addresses, "::1");
  for (const auto& address : addresses) add(identity.addresses, address);
  return identity;
}

// Files that contradict each other or cannot be read raise an error that tells the operator what
// to do. Existing files are replaced without asking only when a certificate is outside its
// validity or near its end, when the host's identity changed, or when the authority was made anew.
Certificates ensure_certificates(const fs::path& folder, const ServerIdentity& identity,
                                 Clock::time_point now, const FilePrivacy& privacy) {
  prepare_folder(folder, privacy);
  const Folder files(folder);
  Certificates out;

  // The authority: loaded and checked when both files are there; made when
  // neither is, or it has expired; one without the other is a fault.
  Key authority_key;
  Cert authority;
  const bool have_crt = fs::exists(files.ca_crt), have_key = fs::exists(files.ca_key);
  if (have_crt != have_key) {
    const fs::path& present = have_crt ? files.ca_crt : files.ca_key;
    throw TlsFolderError((have_crt ? files.ca_key : files.ca_crt).string() + " is missing beside " +
                         present.string() + "; delete " + present.string() +
                         " to have a new authority made");
  }
  if (have_crt) {
    authority_key = load_key(files.ca_key, privacy);
    auto certificates = load_certificates(files.ca_crt);
    // Only the first certificate of the file is used; any after it are ignored.
    authority = std::move(certificates.front());
    if (X509_check_private_key(authority.get(), authority_key.get()) != 1) {
      ERR_clear_error();
      throw TlsFolderError("the key " + files.ca_key.string() + " does not belong to " +
                           files.ca_crt.string() + "; delete both to have a new authority made");
    }
    // Two things are asked: that the certificate may act as an authority, and that its own key
    // signed it.
    if (X509_check_ca(authority.get()) == 0 ||
        X509_verify(authority.get(), authority_key.get()) != 1) {
      ERR_clear_error();
      throw TlsFolderError(files.ca_crt.string() +
                           " is not a certificate authority of this service; delete it and " +
                           files.ca_key.string() + " to have a new authority made");
    }
    // This also holds for an authority whose validity has not begun, as when the clock was set
    // back. The block below then replaces both its files, and clients have to be given the new
    // authority.
    if (!valid_at(authority.get(), now)) authority.reset();
  }
  if (!authority) {
    authority_key = make_key();
    authority = make_authority(authority_key.get(), identity, now);
    // Each file is replaced whole, but not the two together. A stop between them leaves a key
    // without its certificate, or beside one it does not belong to, and the checks above report
    // that on the next call.
    write_private(files.ca_key, key_to_pem(authority_key.get()), privacy);
    write_private(files.ca_crt, to_pem(authority.get()), privacy);
    out.made_authority = true;
  }

  // What the server certificate should name now.
  std::vector<std::string> wanted_names, wanted_addresses;
  // Names outside the authority's constraints go to left_out and are kept out of the certificate,
  // so that the others still work.
  for (const auto& name : identity.dns_names) {
    (permitted(authority.get(), GEN_DNS, name) ? wanted_names : out.left_out).push_back(name);
  }
  for (const auto& address : identity.addresses) {
    (permitted(authority.get(), GEN_IPADD, address) ? wanted_addresses : out.left_out)
        .push_back(address);
  }

  Key server_key;
  Cert server;
  // A new authority makes any older server certificate useless, so that is not even loaded. A
  // missing file of this pair is no fault, unlike with the authority: clients trust the authority,
  // so the pair can be reissued without their noticing.
  if (!out.made_authority && fs::exists(files.server_crt) && fs::exists(files.server_key)) {
    server_key = load_key(files.server_key, privacy);
    auto certificates = load_certificates(files.server_crt);
    server = std::move(certificates.front());
    if (X509_check_private_key(server.get(), server_key.get()) != 1) {
      ERR_clear_error();
      throw TlsFolderError("the key " + files.server_key.string() + " does not belong to " +
                           files.server_crt.string() + "; delete both to have them made anew");
    }
    // X509_get_pubkey hands out a reference of our own, which `signer` releases.
    Key signer(X509_get_pubkey(authority.get()));
    if (X509_verify(server.get(), signer.get()) != 1) {
      ERR_clear_error();
      throw TlsFolderError(files.server_crt.string() + " was not signed by " +
                           files.ca_crt.string() + "; delete " + files.server_crt.string() +
                           " and " + files.server_key.string() + " to have them made anew");
    }
    std::vector<std::string> names, addresses;
    alt_names(server.get(), names, addresses);
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // Order does not matter, but addresses are compared as text. The identity should therefore
    // write them as address_text does, "::1" and not "0:0:0:0:0:0:0:1", or the certificate is
    // reissued on each call.
    const bool same_identity =
        sorted(names) == sorted(wanted_names) && sorted(addresses) == sorted(wanted_addresses);
    // Looking ahead renews before the end: if kRenewBefore were 30 days, a certificate with 20
    // days left would be replaced now. A fresh one ends at now - 1 hour + kServerValidity, so
    // kRenewBefore must be shorter than that span, or no certificate would ever be kept.
    if (!same_identity || !valid_at(server.get(), now + kRenewBefore)) server.reset();
  }
  if (!server) {
    // A new key with each certificate: an old key that leaked stays useless.
    server_key = make_key();
    server = make_server(server_key.get(), authority.get(), authority_key.get(), wanted_names,
                         wanted_addresses, now);
    write_private(files.server_key, key_to_pem(server_key.get()), privacy);
    // The server's own certificate comes first, both because TLS sends it first and because the
    // next call takes the first one in the file as the server's.
    write_private(files.server_crt, to_pem(server.get()) + to_pem(authority.get()), privacy);
    out.made_server = true;
  }

  out.authority_pem = to_pem(authority.get());
  out.chain_pem = to_pem(server.get()) + out.authority_pem;
  out.key_pem = key_to_pem(server_key.get());
  out.authority_sha256 = fingerprint(authority.get());
  // Names and addresses are read back from the certificate, so the result tells what it really
  // holds, whether it was loaded or just made.
  alt_names(server.get(), out.names, out.addresses);
  out.not_after = to_time_point(X509_get0_notAfter(server.get()));
  return out;
}

}  // namespace tillport::tls
