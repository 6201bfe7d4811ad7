// Privacy by the file's access list (DACL), read and set through the
// security API. The accounts trusted besides the owner are those any
// program on the machine must trust anyway: SYSTEM and the administrators.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/private_file.h"
#include "platform/private_file_win32.h"
#include "platform/win32_text.h"

namespace tillport::platform {
namespace {

using Sid = std::vector<unsigned char>;

// The pointer is good only while the vector lives and is not resized.
PSID as_sid(Sid& sid) { return reinterpret_cast<PSID>(sid.data()); }

// For memory that the security API allocates and leaves its caller to free with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* p) const noexcept { ::LocalFree(p); }
};

Sid well_known(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  Sid sid(size);
  // size goes in as the buffer's capacity and comes back as the bytes used.
  if (!::CreateWellKnownSid(type, nullptr, as_sid(sid), &size)) {
    throw Error("cannot name a built-in account: " + win32::error_text(::GetLastError()));
  }
  // Trimmed to the real length: SYSTEM's SID, with one subauthority, takes 8 + 4 = 12 bytes.
  sid.resize(size);
  return sid;
}

// The user the process runs as (its token's user), not the file's owner.
Sid process_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    throw Error("cannot read the user running the service: " + win32::error_text(::GetLastError()));
  }
  const win32::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The call above has no buffer and is expected to fail; it only reports the size. That size
  // covers the TOKEN_USER and the SID it points to, which lies in the same buffer.
  std::vector<unsigned char> buffer(size);
  // A size still 0 means the first call failed for some other reason than the missing buffer.
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    throw Error("cannot read the user running the service: " + win32::error_text(::GetLastError()));
  }
  const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // Copied out, because user points into buffer, which is gone on return.
  Sid sid(::GetLengthSid(user));
  ::CopySid(static_cast<DWORD>(sid.size()), as_sid(sid), user);
  return sid;
}

// "BUILTIN\Users (S-1-5-32-545)"; the SID alone when it has no name here.
std::string account_text(PSID sid) {
  std::string text;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  // A lookup may fail, for instance for a deleted account; text then stays empty and the SID's
  // number stands in below.
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    // Some accounts, such as Everyone, have no domain and are given without a leading backslash.
    text = domain_size > 0 && domain[0] != L'\0'
               ? win32::narrow(domain) + "\\" + win32::narrow(name)
               : win32::narrow(name);
  }
  wchar_t* string_sid = nullptr;
  if (::ConvertSidToStringSidW(sid, &string_sid)) {
    // Frees the string even when a conversion below throws.
    const std::unique_ptr<void, LocalFreeDeleter> owner(string_sid);
    const std::string number = win32::narrow(string_sid);
    text = text.empty() ? number : text + " (" + number + ")";
  }
  return text.empty() ? "an unknown account" : text;
}

constexpr const char* kRemedy =
    "let only its owner, SYSTEM and Administrators in, under Properties, Security";

// Rights that read the file, or lead to reading it (changing who may).
constexpr ACCESS_MASK kReading = FILE_READ_DATA | WRITE_DAC | WRITE_OWNER;

// security must outlive the call, as its descriptor points into it. Only the access list is
// replaced; the file keeps its owner.
void set_private(const std::filesystem::path& path, win32::PrivateSecurity::Kind kind) {
  win32::PrivateSecurity security(kind);
  // SetFileSecurityW, not SetNamedSecurityInfoW: it sets the list as given
  // (the protection from inheritance is in the descriptor's control bits)
  // without walking a folder's contents, and Wine, under which the tests
  // run, ignores the other one's lists on files.
  if (!::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, security.descriptor())) {
    throw Error("cannot make " + path.string() +
                " private: " + win32::error_text(::GetLastError()));
  }
}

}  // namespace

namespace win32 {

// Builds from the inside out: the SIDs, a list sized for them, the descriptor pointing to the
// list, then the attributes pointing to the descriptor. These inner pointers are why the object
// cannot be copied.
PrivateSecurity::PrivateSecurity(Kind kind) {
  std::vector<Sid> trusted = {process_user(), well_known(WinLocalSystemSid),
                              well_known(WinBuiltinAdministratorsSid)};
  // The list's header plus, for each account, an entry whose SidStart placeholder (a DWORD) gives
  // way to the whole SID. With SIDs of 28, 12 and 16 bytes: 8 + 36 + 20 + 24 = 88.
  DWORD size = sizeof(ACL);
  for (auto& sid : trusted) {
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(as_sid(sid));
  }
  // Sized once, before anything points into it; a later resize would leave the descriptor with a
  // dangling list.
  acl_.assign(size, 0);
  // The two flags pass an entry on to files and to subfolders; a file has nothing to pass on.
  const DWORD inherit =
      kind == Kind::folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : DWORD{0};
  if (!::InitializeAcl(dacl(), size, ACL_REVISION)) {
    throw Error("cannot make an access list: " + error_text(::GetLastError()));
  }
  for (auto& sid : trusted) {
    if (!::AddAccessAllowedAceEx(dacl(), ACL_REVISION, inherit, FILE_ALL_ACCESS, as_sid(sid))) {
      throw Error("cannot make an access list: " + error_text(::GetLastError()));
    }
  }
  // TRUE says a list is present, FALSE that it was not set by default. The descriptor stores the
  // pointer to the list, not a copy. The protected bit keeps the parent folder's entries from
  // being added.
  if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl(), FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    throw Error("cannot make a security descriptor: " + error_text(::GetLastError()));
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  // A handle opened with these attributes is not inherited by child processes.
  attributes_.bInheritHandle = FALSE;
}

// Walks the list and collects the accounts outside the trusted four that an allowing entry lets
// read; nullopt means there are none. The result holds its own strings, so the descriptor may be
// freed afterwards.
std::optional<FilePrivacy::Sharing> sharing_of(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // Without an owner the check goes on, and only the other three accounts are trusted.
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) owner = nullptr;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    throw Error("cannot read an access list: " + error_text(::GetLastError()));
  }
  // A missing list admits everyone, whereas a list with no entries admits nobody: that one passes
  // here, skips the loop and ends as not shared.
  if (!present || dacl == nullptr) {
    return FilePrivacy::Sharing{"everyone (the file has no access list)", kRemedy};
  }
  Sid user = process_user();
  Sid system = well_known(WinLocalSystemSid);
  Sid administrators = well_known(WinBuiltinAdministratorsSid);
  auto trusted = [&](PSID sid) {
    return (owner != nullptr && ::EqualSid(sid, owner)) || ::EqualSid(sid, as_sid(user)) ||
           ::EqualSid(sid, as_sid(system)) || ::EqualSid(sid, as_sid(administrators));
  };
  // Turns generic rights into file rights. GENERIC_READ shares no bit with kReading until it is
  // mapped to FILE_GENERIC_READ, which contains FILE_READ_DATA.
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  std::vector<std::string> accounts;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only passed on to what a folder holds do not apply here.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    // Both kinds begin with the mask and the SID.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    ACCESS_MASK mask = allowed->Mask;
    ::MapGenericMask(&mask, &mapping);
    const PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    // The mask is tested first, so an entry granting only execution is passed over whoever holds
    // it.
    if ((mask & kReading) == 0 || trusted(sid)) continue;
    std::string account = account_text(sid);
    // An account may have several entries, say one inherited and one set directly; it is named
    // once, in the list's order.
    if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) {
      accounts.push_back(std::move(account));
    }
  }
  if (accounts.empty()) return std::nullopt;
  std::string who;
  for (const auto& account : accounts) who += (who.empty() ? "" : ", ") + account;
  return FilePrivacy::Sharing{who, kRemedy};
}

}  // namespace win32

std::optional<FilePrivacy::Sharing> shared_with(const std::filesystem::path& file) {
  std::wstring name = file.wstring();
  PSECURITY_DESCRIPTOR raw = nullptr;
  // The owner is asked for along with the list because sharing_of trusts it. The separate out
  // pointers stay null, since both are read from the descriptor.
  const DWORD err = ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &raw);
  // This function returns its error code itself, so GetLastError is not consulted.
  if (err != ERROR_SUCCESS) {
    throw Error("cannot read " + file.string() + ": " + win32::error_text(err));
  }
  // Takes ownership before the judgement, so that the descriptor is freed even if sharing_of
  // throws.
  const std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
  return win32::sharing_of(raw);
}

void make_private(const std::filesystem::path& file) {
  set_private(file, win32::PrivateSecurity::Kind::file);
}

void make_private_folder(const std::filesystem::path& folder) {
  set_private(folder, win32::PrivateSecurity::Kind::folder);
}

}  // namespace tillport::platform
