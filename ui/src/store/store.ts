// The one store of the interface, built from slices. Operations take effect at once and call the
// subscribers synchronously, in subscription order, with the new and the previous state.
import { createStore, type StoreApi } from "zustand/vanilla";
import { initialState } from "./initialState";
import { chatSlice } from "./slices/chat";
import { configSlice } from "./slices/config";
import { documentSlice } from "./slices/document";
import { indexSlice } from "./slices/index";
import { viewerSlice } from "./slices/viewer";
import type { AppStore } from "./state";

export type AppStoreApi = StoreApi<AppStore>;

export function createAppStore(): AppStoreApi {
  return createStore<AppStore>()((...a) => ({
    ...initialState(),
    ...documentSlice(...a),
    ...viewerSlice(...a),
    ...indexSlice(...a),
    ...chatSlice(...a),
    ...configSlice(...a),
  }));
}

/** The store of the running page. */
export const appStore: AppStoreApi = createAppStore();
