// The till's own certificate authority, for HTTPS that a browser trusts
// once: the authority's certificate is trusted by hand on each device (it
// is served on /ca.crt), and the server certificates it signs are then
// trusted without a warning, renewal after renewal.
//
// The authority's key is ECDSA P-256 and its certificate carries critical
// name constraints: it may vouch only for "localhost", the host's own name
// and the loopback and private address ranges (and any other address the
// host had when the authority was made). Whoever took its key could not
// use it to pass for a public site.
//
// Files in the TLS folder, each replaced whole (never half written), the
// keys readable by their owner alone:
//   ca.crt, ca.key          the authority (made once, valid 10 years)
//   server.crt, server.key  the server certificate (for at most 397 days)
//                           and its key; server.crt also holds ca.crt
//                           after it, the chain a TLS server sends.
//
// Threads: the functions keep no state; two callers must not work on one
// folder at once (the service calls them from one thread at a time).
// Failures throw TlsFolderError with a message that names the file, says
// what is wrong, and what to do (usually which file to delete).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_privacy.h"

namespace tillport::tls {

class TlsFolderError : public Error {
 public:
  using Error::Error;
};

// A server certificate is made anew this long before it expires.
inline constexpr std::chrono::hours kRenewBefore{24 * 30};
// How long a server certificate is valid (browsers refuse longer ones).
inline constexpr std::chrono::hours kServerValidity{24 * 397};
// How long the authority is valid.
inline constexpr std::chrono::hours kAuthorityValidity{24 * 3650};

// What the server certificate must name.
struct ServerIdentity {
  std::vector<std::string> dns_names;  // "localhost", the host's name
  std::vector<std::string> addresses;  // "127.0.0.1", "::1", the host's addresses
};

// The identity of this host: localhost, `host_name` (when not empty and not
// "localhost"), 127.0.0.1, ::1 and `addresses`, each once, in that order.
ServerIdentity identity_of_host(const std::string& host_name,
                                const std::vector<std::string>& addresses);

// What the folder holds once ensure_certificates() returns.
struct Certificates {
  std::string chain_pem;                            // server certificate, then the authority's
  std::string key_pem;                              // the server certificate's private key
  std::string authority_pem;                        // the authority's certificate alone
  std::string authority_sha256;                     // its SHA-256 fingerprint, "AB:CD:...:EF"
  std::vector<std::string> names;                   // the server certificate's DNS names
  std::vector<std::string> addresses;               // and its IP addresses
  std::chrono::system_clock::time_point not_after;  // when it expires
  bool made_authority = false;                      // made by this call
  bool made_server = false;                         // made (or made anew) by this call
  // Names and addresses of `identity` that the authority may not vouch for
  // (a new host name, or a public address the host got after the authority
  // was made): left out of the server certificate. Deleting the folder's
  // files makes an authority that covers them, to be trusted again.
  std::vector<std::string> left_out;
};

// Makes the folder (owner-only) when missing, checks it can be written, and
// loads what it holds: makes the authority when there is none (or it has
// expired), and the server certificate when there is none, when it expires
// within kRenewBefore of `now`, or when it does not name exactly what
// `identity` names. Anything it finds is checked before use: a file that
// does not parse, a key that does not belong to its certificate, a server
// certificate the authority did not sign, or a key file that others may
// read, each throws TlsFolderError; nothing is ever made over such a file.
// `privacy` says who may read a key and makes the folder and the files
// private (the service passes platform::file_privacy()).
Certificates ensure_certificates(const std::filesystem::path& folder,
                                 const ServerIdentity& identity,
                                 std::chrono::system_clock::time_point now,
                                 const FilePrivacy& privacy);

}  // namespace tillport::tls
