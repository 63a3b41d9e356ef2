// kiv-lumo: layer-7 inspection daemon of the host's distributed firewall.
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "app/quendel.h"
#include "datapath/filter_connector.h"

int main(int /*argc*/, char** /*argv*/) {
  // Flows come and go all the time: the heap grows in large steps and keeps what is freed for
  // the next flows, instead of handing pages back to the kernel and faulting them in again.
  // (Sanitizer builds replace the allocator; there these calls change nothing.)
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // The application lives in this frame until exit(); it is never destroyed before, since
  // threads that are never joined still use it.
  quendel::Quendel app(std::make_shared<quendel::FilterConnectorImpl>());
  std::thread appThread(&quendel::Quendel::run, &app);
  appThread.join();
  exit(0);
}
