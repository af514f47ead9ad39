import { useStore } from "zustand";
import { appStore } from "./store";
import type { AppStore } from "./state";

/** Reads a part of the page's store and renders again when that part changes. */
export function useAppStore<T>(selector: (s: AppStore) => T): T {
  return useStore(appStore, selector);
}
