/*
 * Holds the program-wide connector pointer and the forwarding class behind it, whose methods pass
 * their arguments unchanged to the packet-filter library and return its result as it is.
 */
#include "datapath/filter_connector.h"

// Heap-held and never destroyed: library threads may call through it during exit.
std::shared_ptr<quendel::FilterConnectorAL>& filterConnector =
    *new std::shared_ptr<quendel::FilterConnectorAL>();

namespace quendel {

// Defined here rather than in the header, so the destructors are compiled once, in this
// translation unit.
FilterConnectorAL::~FilterConnectorAL() = default;
FilterConnectorImpl::~FilterConnectorImpl() = default;

int32_t FilterConnectorImpl::SendPkt(uint64_t filterHash, uint32_t action, uint32_t type,
                                     uint64_t packet, bool flag) {
  // The leading :: is essential: without it the name would find this member first and the call
  // would recurse forever. The same holds for the other forwarders whose library function has an
  // identical name.
  return ::SendPkt(filterHash, action, type, packet, flag);
}

void* FilterConnectorImpl::GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize,
                                     uint32_t packetLength) {
  return ::GetPktBuf(packet, buffer, bufferSize, packetLength);
}

uint32_t FilterConnectorImpl::GetPktLen(uint64_t packet) { return ::GetPktLen(packet); }
uint32_t FilterConnectorImpl::GetSegCount(uint64_t packet) { return ::GetSegCount(packet); }
int32_t FilterConnectorImpl::PktFree(uint64_t packet, uint32_t reason) {
  return ::PktFree(packet, reason);
}
uint64_t FilterConnectorImpl::GetPktFreeCount() { return ::GetPktFreeCount(); }
uint64_t FilterConnectorImpl::GetPktFreeCountError() { return ::GetPktFreeCountError(); }
uint64_t FilterConnectorImpl::GetPktFreeCountCopy() { return ::GetPktFreeCountCopy(); }
uint64_t FilterConnectorImpl::GetPktOutCount() { return ::GetPktOutCount(); }
// Here and in DpUpdateThreadConnect the library's name is spelled differently from the method's.
int FilterConnectorImpl::StopOvexService() { return ::stop_ovex_service(); }

int FilterConnectorImpl::DpUpdateThreadConnect(TapletDpUpdateCallback callback, void* context) {
  return ::dp_update_thread_connect(callback, context);
}

bool FilterConnectorImpl::GetFilterInfoFromHash(uint64_t filterHash, char* name,
                                                uint32_t nameCapacity, uint32_t* index) {
  return ::GetFilterInfoFromHash(filterHash, name, nameCapacity, index);
}

}  // namespace quendel
