// A tour through the window's states that saves a picture of each (for reviewing the look).
#pragma once

#include <QString>

namespace orrelin::gui {

class OrrelinGUI;

// Saves PNGs of the splash, each tab, each dialog and the toast, in both themes, into `folder`,
// then closes the window.
void run_screenshot_tour(OrrelinGUI* gui, const QString& folder);

}  // namespace orrelin::gui
