// Domain revalidation: a packet flagged by the packet-filter library asks that the firewall's
// domain-to-id entries of its filter be brought up to the current configuration generation.
#pragma once

#include "flow/records.h"

namespace quendel {

// Reads the entries the request designates (filterHash, revalParam), re-matches every entry the
// firewall marks for revalidation against the active trie, writes each back with the trie's
// generation, and reports the revalidation of connId done. Every failure is logged and ends the
// run early (without reporting done); every handle obtained is released exactly once. The
// caller sends the packet back whatever happened. Called by the packet consumer threads.
void revalidateDomains(const PacketRecord& record);

}  // namespace quendel
