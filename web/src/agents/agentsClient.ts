// The server client and the paths the agents pages reach through one context, so the same pages can run on another client.

import { createContext, useContext } from "react";
import { serverAgentsApi, type AgentsApi } from "./agentModel";
import type { ChatTransport } from "../overlay/chatEngine";

export interface AgentsClientValue {
  client: AgentsApi;
  paths: { list: string; detail: (id: string) => string };
  /** Where Try's chat goes; the native chat when absent. */
  tryTransport?: ChatTransport;
}

export const AgentsClient = createContext<AgentsClientValue>({
  client: serverAgentsApi,
  paths: { list: "/agents", detail: (id) => `/agents/${id}` },
});

export const useAgentsClient = () => useContext(AgentsClient);

export type Listing<T> = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; items: T[] };
