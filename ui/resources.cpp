#include "ui/resources.h"

#include <QtGlobal>
#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void RegisterIcons() {
  Q_INIT_RESOURCE(brindleiap);
}

void InitUiResources() {
  // The icons sit in a static library, where nothing registers them on its own.
  static std::once_flag once;
  std::call_once(once, RegisterIcons);
}
