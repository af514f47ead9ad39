import { useCallback, useEffect, useRef, useState } from "react";
import type { PdfDocument, PdfPage } from "../../pdf/types";
import type { PageSize, PageSizes } from "../../viewer/pageLayout";

const sizeOf = (page: PdfPage): PageSize => {
  const { width, height } = page.getViewport({ scale: 1 });
  return { width, height };
};

/**
 * The sizes of the document's pages. Page 1 is asked for first and alone; its size stands for
 * every page until `measure` has fetched that page. The sizes of the previous document stay until
 * page 1 of the new one has come, so that the column keeps its page views meanwhile.
 */
export function usePageSizes(doc: PdfDocument): [PageSizes<PdfDocument> | null, (pages: number[]) => void] {
  const [sizes, setSizes] = useState<PageSizes<PdfDocument> | null>(null);
  const asked = useRef(new Set<number>());

  useEffect(() => {
    let stale = false;
    asked.current = new Set([1]);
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

  const measure = useCallback(
    (pages: number[]) => {
      const todo = pages.filter((n) => !asked.current.has(n));
      if (todo.length === 0) return;
      for (const n of todo) asked.current.add(n);
      const mine = asked.current;
      void Promise.all(
        todo.map((n) =>
          doc.getPage(n).then(
            (page) => [n, sizeOf(page)] as const,
            () => null,
          ),
        ),
      ).then((results) => {
        if (mine !== asked.current) return;
        setSizes((prev) => {
          if (!prev || prev.doc !== doc) return prev;
          const measured = prev.measured.slice();
          for (const result of results) if (result) measured[result[0] - 1] = result[1];
          return { ...prev, measured };
        });
      });
    },
    [doc],
  );

  return [sizes, measure];
}
