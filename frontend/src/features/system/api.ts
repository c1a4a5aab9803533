import { api } from '../../api/cache';

export interface CapabilityProvider {
  name: string;
  supports_chat: boolean;
  supports_embeddings: boolean;
  supports_streaming: boolean;
}

export interface Capabilities {
  languages: string[];
  providers: CapabilityProvider[];
  indexes: { vector_search_available: boolean; embeddings_available: boolean };
  features: {
    multi_vault: boolean;
    speech_to_text: boolean;
    pdf_ingestion: boolean;
    graph_visualization: boolean;
    output_generation: boolean;
    memory_system: boolean;
  };
}

export const systemApi = api.injectEndpoints({
  endpoints: (build) => ({
    getCapabilities: build.query<Capabilities, void>({ query: () => '/system/capabilities' }),
  }),
});

export const { useGetCapabilitiesQuery } = systemApi;
