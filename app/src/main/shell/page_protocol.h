// The page protocol: serves the embedded asset table under the "qvl" scheme,
// registered as a secure local scheme, so the page needs no files and no network.
#pragma once

#include "asset_table.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace qvl::shell {

// `assets` must outlive the web context.
void register_page_protocol(WebKitWebContext* context, const config::AssetTable& assets);

}  // namespace qvl::shell
