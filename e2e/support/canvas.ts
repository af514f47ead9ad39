// Reading a page's canvas pixels in the browser: how much of a region is dark ink, so a test can
// tell drawn glyphs from blank paper, and whether a box on the page lies over glyphs.
import type { Page } from "@playwright/test";

/** A region in CSS pixels, relative to the canvas's top-left corner. */
export interface Region {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Ink {
  region: Region;
  /** Pixels darker than mid-grey. */
  dark: number;
  total: number;
}

/** Dark pixels of page n's canvas inside each region (the whole canvas when none is given). */
export async function inkOf(page: Page, n: number, regions?: Region[]): Promise<Ink[]> {
  return page.evaluate(
    ({ n, regions }) => {
      const canvas = document.querySelector<HTMLCanvasElement>(`[data-page="${n}"] canvas`)!;
      const ratio = canvas.width / canvas.getBoundingClientRect().width;
      const context = canvas.getContext("2d")!;
      const all = regions ?? [{ left: 0, top: 0, width: canvas.clientWidth, height: canvas.clientHeight }];
      return all.map((region) => {
        const x = Math.max(0, Math.round(region.left * ratio));
        const y = Math.max(0, Math.round(region.top * ratio));
        const w = Math.min(canvas.width - x, Math.round(region.width * ratio));
        const h = Math.min(canvas.height - y, Math.round(region.height * ratio));
        if (w <= 0 || h <= 0) return { region, dark: 0, total: 0 };
        const data = context.getImageData(x, y, w, h).data;
        let dark = 0;
        for (let i = 0; i < data.length; i += 4) {
          const luminance = 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
          // Transparent pixels are blank paper under the white page background.
          if (data[i + 3] > 128 && luminance < 128) dark++;
        }
        return { region, dark, total: w * h };
      });
    },
    { n, regions },
  );
}

/** The highlight boxes shown over page n, relative to its canvas. */
export async function highlightBoxes(page: Page, n: number): Promise<Region[]> {
  return page.evaluate((n) => {
    const view = document.querySelector(`[data-page="${n}"] .page-view`)!;
    const origin = view.querySelector("canvas")!.getBoundingClientRect();
    return Array.from(view.querySelectorAll(".page-highlight"), (box) => {
      const r = box.getBoundingClientRect();
      return { left: r.left - origin.left, top: r.top - origin.top, width: r.width, height: r.height };
    });
  }, n);
}
