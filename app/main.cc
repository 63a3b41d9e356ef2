// kiv-lumo: layer-7 inspection daemon of the host's distributed firewall.
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/quendel.h"
#include "datapath/filter_connector.h"

int main(int /*argc*/, char** /*argv*/) {
  // The application lives in this frame until exit(); it is never destroyed before, since
  // threads that are never joined still use it.
  quendel::Quendel app(std::make_shared<quendel::FilterConnectorImpl>());
  std::thread appThread(&quendel::Quendel::run, &app);
  appThread.join();
  exit(0);
}
