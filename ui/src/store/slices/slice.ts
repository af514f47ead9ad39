import type { StateCreator } from "zustand";
import type { AppActions, AppStore } from "../state";

/** A slice contributes some of the store's operations; the state itself comes from initialState. */
export type Slice<K extends keyof AppActions> = StateCreator<AppStore, [], [], Pick<AppActions, K>>;
