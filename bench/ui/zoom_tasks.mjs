// Long tasks (over 50 ms, as the browser reports them) while the reader zooms freeculture.pdf in
// and out at page 60, once scrolled there from page 1 (drawing pages on the way): each zoom is
// observed from the click until the pages around the view are drawn again at the new scale.
import { pdfPath } from "../../e2e/support/processes.mjs";
import { choosePdf, openReaderPage, scrollThrough, spread } from "./reader_page.mjs";

const FILE = "freeculture.pdf";
const PAGES = 352;
const AT_PAGE = 60;
const ZOOMS = ["Zoom in", "Zoom in", "Zoom out", "Zoom out", "Zoom in", "Zoom out"];
/** A zoom is over when no long task and no new canvas came for this long. */
const QUIET_MS = 1000;
const GOAL_MS = 100;

/** Clicks the button and returns the long tasks' durations until the page is quiet again. */
async function zoomTasks(page, button) {
  await page.evaluate(() => {
    window.benchTasks = [];
    window.benchLastChange = performance.now();
    window.benchObserver = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.benchTasks.push(entry.duration);
      window.benchLastChange = performance.now();
    });
    window.benchObserver.observe({ type: "longtask" });
    window.benchCanvases = new MutationObserver(() => (window.benchLastChange = performance.now()));
    window.benchCanvases.observe(document.querySelector(".viewer-column"), { subtree: true, childList: true });
  });
  await page.getByTitle(button).click();
  await page.waitForFunction((quiet) => performance.now() - window.benchLastChange > quiet, QUIET_MS, { polling: 100 });
  return page.evaluate(() => {
    window.benchObserver.disconnect();
    window.benchCanvases.disconnect();
    return window.benchTasks;
  });
}

export async function benchZoomTasks(browser, reader) {
  const page = await openReaderPage(browser, reader);
  await choosePdf(page, pdfPath(FILE), PAGES);
  await page.locator('[data-page="1"] .page-canvas canvas').waitFor();
  const { shown } = await scrollThrough(page, AT_PAGE);
  const alive = await page.locator(".page-canvas canvas").count();
  const longest = [];
  let over = 0;
  let all = 0;
  for (const button of ZOOMS) {
    const tasks = await zoomTasks(page, button);
    longest.push(Math.max(0, ...tasks));
    over += tasks.filter((d) => d > GOAL_MS).length;
    all += tasks.length;
  }
  const label = await page.locator(".toolbar-page").textContent();
  await page.context().close();
  return [
    `zoom at page ${shown} of ${FILE} (scrolled from page 1, ${alive} canvases alive), ${ZOOMS.length} zooms: longest task per zoom min/median/max ${spread(longest)} ms, ${all} long tasks, ${over} over ${GOAL_MS} ms (goal: none); label after: ${label}`,
  ];
}
