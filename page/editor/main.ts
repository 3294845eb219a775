import { startPage } from "./startup";

try {
  startPage();
} finally {
  // Shown even when the start-up failed: a broken editor says more than a blank window.
  document.documentElement.classList.remove("starting");
}
