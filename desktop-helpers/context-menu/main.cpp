// quorvalen-context-menu-helper: reads and replaces the text selected in the frontmost
// application of the X session, and watches application and selection changes. One
// verb per process (see ContextMenuHelper.h).

#include <string>
#include <vector>

#include "desktop-helpers/context-menu/ContextMenuHelper.h"

int main(int argc, char** argv) {
  QuorvalenContextMenuHelper::ContextMenuHelper helper;
  return helper.run(std::vector<std::string>(argv, argv + argc));
}
