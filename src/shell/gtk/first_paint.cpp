#include "shell/gtk/first_paint.hpp"

namespace tarvik::gtk {

const char* first_paint_script() {
    return R"JS(const shown = () =>
  !document.getElementById("wizard").hidden || !document.getElementById("statusCard").hidden;
await new Promise((resolve) => {
  const check = () => (shown() ? resolve() : requestAnimationFrame(check));
  check();
});
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const card = performance.timeOrigin + performance.now();
const entry = performance.getEntriesByName("first-contentful-paint")[0];
return JSON.stringify({ card, fcp: entry ? performance.timeOrigin + entry.startTime : null });
)JS";
}

} // namespace tarvik::gtk
