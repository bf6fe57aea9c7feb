#pragma once

// Domain names resolved by the chain's name-resolver contract at machine address 5, through
// read-only runs.

#include <string>
#include <string_view>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/cvm/vm_run.h"

namespace wuzo_chain::cvm::precompiled::names {

// The resolver's ABI: its constructor and the addr function the chain calls.
extern const std::string_view ResolverABI;

// What the name resolves to for the coin type, as text; empty when not resolved.
std::string getDomainResolver(CvmNode& node, std::string_view from, std::string_view name,
                              const platform::bigint::BigInt& coinType);
// Whether the name resolves to exactly dst; coin types above 10 are never asked.
bool CheckDomainResolve(CvmNode& node, std::string_view from, std::string_view name,
                        std::string_view dst, const platform::bigint::BigInt& coinType);

}  // namespace wuzo_chain::cvm::precompiled::names
