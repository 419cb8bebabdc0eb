#include <QCoreApplication>
#include <cstdlib>
#include <opencv2/core.hpp>

#include "core.h"

int main() {
  // OpenCV starts Qt with an empty program name, which leaves the window without a WM_CLASS;
  // desktops find the window's entry (StartupWMClass=Korvanthiel) and group it by that class.
  // Qt takes the class from the application name and the instance from RESOURCE_NAME.
  QCoreApplication::setApplicationName("Korvanthiel");
  setenv("RESOURCE_NAME", "korvanthiel", 0);
  Core window_manager("Korvanthiel", cv::Size(1100, 700));
  window_manager.run();
  return 0;
}
