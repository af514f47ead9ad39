import type { Slice } from "./slice";

export const viewerSlice: Slice<
  | "setCurrentPage"
  | "nextPage"
  | "prevPage"
  | "setScale"
  | "setFitMode"
  | "toggleOutline"
  | "setActiveHighlight"
  | "clearHighlight"
> = (set) => ({
  setCurrentPage: (page) => set((s) => ({ currentPage: Math.max(1, Math.min(page, s.totalPages)) })),
  nextPage: () => set((s) => (s.currentPage < s.totalPages ? { currentPage: s.currentPage + 1 } : s)),
  prevPage: () => set((s) => (s.currentPage > 1 ? { currentPage: s.currentPage - 1 } : s)),
  setScale: (scale) => set({ scale, fitMode: null }),
  setFitMode: (fitMode) => set({ fitMode }),
  toggleOutline: () => set((s) => ({ outlineOpen: !s.outlineOpen })),
  setActiveHighlight: (activeHighlight) => set({ activeHighlight }),
  clearHighlight: () => set({ activeHighlight: null }),
});
