// FilePrivacy: whether a file of secrets (a private key) may be read by
// anyone but its owner, and making files and folders private. Who may read
// a file is the operating system's business (mode bits on POSIX, the access
// list on Windows): the implementation is platform::file_privacy()
// (platform/private_file.h); the libraries below the platform layer that
// read or write keys (the TLS folder, the OPC UA client) take it from their
// caller.
//
// Threads: implementations keep no state; any thread. Failures throw Error
// naming the file and the system's text for the failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tillport {

class FilePrivacy {
 public:
  // Who besides the owner may read a file, and how to stop them.
  struct Sharing {
    std::string who;     // "other users"; on Windows the accounts, "Everyone (S-1-1-0)"
    std::string remedy;  // "chmod 600"; on Windows what to change in the file's properties
  };

  virtual ~FilePrivacy() = default;

  // nullopt when only the file's owner (and, on Windows, the system and the
  // administrators) may read `file`; follows links. Throws when the file
  // cannot be looked at (missing, no permission).
  virtual std::optional<Sharing> shared(const std::filesystem::path& file) const = 0;

  // Makes an existing file readable and writable by its owner (the user
  // running the service) alone, replacing whatever access it had. Call it
  // before the secret is written. Throws when the system refuses.
  virtual void make_private(const std::filesystem::path& file) const = 0;

  // The same for an existing folder; files made in it afterwards start
  // private where the system passes a folder's access on (Windows).
  virtual void make_private_folder(const std::filesystem::path& folder) const = 0;
};

}  // namespace tillport
