// The pages of the till's own HTTPS certificates:
//   GET /ca.crt      the authority's certificate (PEM, as
//                    application/x-x509-ca-cert), never a key; 404 when the
//                    service makes no certificates (tls is not auto)
//   GET /https.html  how to trust the authority on each kind of device,
//                    with its fingerprint, and what the service serves now
//                    (names, addresses, expiry); without auto TLS, how to
//                    turn it on
// `tls` may be null (no auto TLS); otherwise it must outlive `app`'s
// serving. The handlers only read it (AutoTls::current()).
#pragma once

#include <cstdint>
#include <memory>

#include "core/auto_tls.h"
#include "core/http_app.h"
#include "views/views.h"

namespace tillport::views {

void register_tls_views(http::App& app, const tls::AutoTls* tls, std::uint16_t https_port,
                        const PageSources& sources);

}  // namespace tillport::views
