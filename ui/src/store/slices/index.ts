import type { Slice } from "./slice";

export const indexSlice: Slice<"setIndexState" | "setIndexProgress" | "setIndexError"> = (set) => ({
  setIndexState: (indexState) => set({ indexState }),
  setIndexProgress: (indexProgress) => set({ indexProgress }),
  setIndexError: (indexError) => set({ indexError }),
});
