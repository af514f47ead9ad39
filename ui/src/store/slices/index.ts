import type { Slice } from "./slice";

export const indexSlice: Slice<"setIndexState" | "setIndexProgress"> = (set) => ({
  setIndexState: (indexState) => set({ indexState }),
  setIndexProgress: (indexProgress) => set({ indexProgress }),
});
