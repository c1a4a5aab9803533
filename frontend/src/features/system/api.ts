import { api } from '../../api/cache';

export interface Capabilities {
  indexes?: { vector_search_available?: boolean; embeddings_available?: boolean };
  [member: string]: unknown;
}

export const systemApi = api.injectEndpoints({
  endpoints: (build) => ({
    getCapabilities: build.query<Capabilities, void>({ query: () => '/system/capabilities' }),
  }),
});

export const { useGetCapabilitiesQuery } = systemApi;
