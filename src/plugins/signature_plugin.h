// The signature pad (plugin signature_driver): GET /hw_proxy/get_signature
// fetches the signature file from the first MTP device attached, deletes it
// there, and answers its text, or null when no signature could be fetched.
//
// [signature_driver] is read on every request: download_path, the local
// folder the copy goes to ("/tmp" when empty), and signature_file, the
// file's name on the device and of its copy ("signature.svg" when empty).
// A missing key or section fails the request (HTTP 500) before the device
// is touched.
//
// One request:
//  - signature_file must be a bare file name: one holding a folder
//    separator ("/" or "\"), or that is "." or "..", is refused (logged,
//    null), so the copy can only land in download_path;
//  - the first device is opened ("Unable to connect device <why>", null,
//    when there is none or it cannot be opened: <why> is empty for none);
//  - the first file of the device's listing named exactly signature_file
//    is taken ("file not found on the device: <name>", null, when none);
//  - it is copied to a temporary name in download_path and renamed to
//    download_path/signature_file, so that a failed copy never leaves half
//    a file under the real name; a file larger than kMaxSignatureBytes
//    fails the copy as soon as the device has sent that much (the file
//    stays on the device); the copy is read as UTF-8 text, line ends
//    becoming single line feeds; then the file is deleted on the device.
//    A failure of any of these logs "error during file transfer <why>" and
//    skips the rest: null before the text was read, the text after (the
//    file then stays on the device and is fetched again next time);
//  - the device is released.
// Errors are logged at error level and the two steps that succeed at
// debug level ("file downloaded to <path>", then the text), all on the
// application logger "tillport".
//
// Requests that overlap take turns: the device takes one session at a
// time, so a second open while the first request holds it would fail.
// No driver is registered.
#pragma once

#include <cstdint>

#include "plugins/plugin.h"

namespace tillport::plugins {

// The largest signature file copied from the pad: a signature drawn as SVG
// takes some tens of kilobytes; the copy is answered whole in one reply.
inline constexpr std::uint64_t kMaxSignatureBytes = 1024 * 1024;

// Adds the route. Reads no configuration now.
void register_signature_driver(PluginContext& context);

}  // namespace tillport::plugins
