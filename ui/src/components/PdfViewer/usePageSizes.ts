import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { PdfDocument, PdfPage } from "../../pdf/types";
import { MEASURE_SLICE } from "../../viewer/constants";
import type { PageSize, PageSizes } from "../../viewer/pageLayout";

const sizeOf = (page: PdfPage): PageSize => {
  const { width, height } = page.getViewport({ scale: 1 });
  return { width, height };
};

export interface PageSizing {
  sizes: PageSizes<PdfDocument> | null;
  /** Fetches the sizes of these pages (those not asked for before). */
  measure(pages: number[]): void;
  /** Fetches the sizes of all the other pages, in page order, a slice at a time. */
  measureRest(): void;
  /** Lays out the sizes held back so far. */
  release(): void;
}

/**
 * The sizes of the document's pages. Page 1 is asked for first and alone; its size stands for
 * every page until `measure` or `measureRest` has fetched that page. Of the pages whose sizes come together, those
 * that `hold` returns are held back from the layout until `release`. `hold` is asked at a commit, and the
 * others are laid out in the same task (an update from a layout effect renders at once): asked when the
 * sizes arrive, a reader's scroll that starts before the render would find pages above the view laid out
 * that it had not held back. The sizes of the previous document stay until page 1 of the new one has
 * come, so that the column keeps its page views meanwhile.
 */
export function usePageSizes(doc: PdfDocument, hold: (pages: number[]) => ReadonlySet<number>): PageSizing {
  const [sizes, setSizes] = useState<PageSizes<PdfDocument> | null>(null);
  const asked = useRef(new Set<number>());
  const held = useRef(new Map<number, PageSize>());
  /** Sizes arrived or released, to be laid out or held at the next commit. */
  const pending = useRef(new Map<number, PageSize>());
  const [arrivals, setArrivals] = useState(0);

  useEffect(() => {
    let stale = false;
    asked.current = new Set([1]);
    held.current = new Map();
    pending.current = new Map();
    doc
      .getPage(1)
      .then((page) => {
        if (stale) return;
        const base = sizeOf(page);
        setSizes({ doc, base, measured: [base] });
      })
      .catch((e) => console.error("Failed to read page 1:", e));
    return () => {
      stale = true;
    };
  }, [doc]);

  const lay = useCallback(
    (results: Iterable<readonly [number, PageSize]>) => {
      const entries = [...results];
      if (entries.length === 0) return;
      setSizes((prev) => {
        if (!prev || prev.doc !== doc) return prev;
        const measured = prev.measured.slice();
        for (const [n, size] of entries) measured[n - 1] = size;
        return { ...prev, measured };
      });
    },
    [doc],
  );

  useLayoutEffect(() => {
    if (pending.current.size === 0) return;
    const entries = [...pending.current];
    pending.current = new Map();
    const later = hold(entries.map(([n]) => n));
    for (const [n, size] of entries) if (later.has(n)) held.current.set(n, size);
    lay(entries.filter(([n]) => !later.has(n)));
  }, [arrivals, hold, lay]);

  const settle = useCallback((entries: Iterable<readonly [number, PageSize]>) => {
    for (const [n, size] of entries) pending.current.set(n, size);
    setArrivals((k) => k + 1);
  }, []);

  /** Fetches the sizes of the pages not asked for before; resolves once they are to be laid out or held. */
  const fetchSizes = useCallback(
    async (pages: number[]) => {
      const todo = pages.filter((n) => !asked.current.has(n));
      if (todo.length === 0) return;
      for (const n of todo) asked.current.add(n);
      const mine = asked.current;
      await Promise.all(
        todo.map((n) =>
          doc.getPage(n).then(
            (page) => [n, sizeOf(page)] as const,
            () => null,
          ),
        ),
      ).then((results) => {
        if (mine !== asked.current) return;
        settle(results.filter((result) => result !== null));
      });
    },
    [doc, settle],
  );

  const measure = useCallback((pages: number[]) => void fetchSizes(pages), [fetchSizes]);

  // One slice after the other, so that the worker answers the pages' drawing between them.
  const measureRest = useCallback(() => {
    const mine = asked.current;
    let next = 1;
    const slice = () => {
      if (mine !== asked.current) return;
      const pages: number[] = [];
      for (; next <= doc.numPages && pages.length < MEASURE_SLICE; next++) if (!mine.has(next)) pages.push(next);
      if (pages.length > 0) void fetchSizes(pages).then(slice);
    };
    slice();
  }, [doc, fetchSizes]);

  const release = useCallback(() => {
    if (held.current.size === 0) return;
    const entries = held.current;
    held.current = new Map();
    settle(entries);
  }, [settle]);

  return { sizes, measure, measureRest, release };
}
