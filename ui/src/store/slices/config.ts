import type { ConfigFields } from "../state";
import type { Slice } from "./slice";

const CONFIG_KEYS: (keyof ConfigFields)[] = ["baseUrl", "chatModel", "embeddingModel", "persona"];

export const configSlice: Slice<"setConfigured" | "setConfig"> = (set) => ({
  setConfigured: (configured) => set({ configured }),
  setConfig: (config) => {
    const given: Partial<ConfigFields> = {};
    for (const key of CONFIG_KEYS) if (config[key] !== undefined) given[key] = config[key];
    set(given);
  },
});
