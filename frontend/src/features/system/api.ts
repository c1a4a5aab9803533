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

/** A job as `GET /jobs/:job_id` answers it; `status` is "pending", "running", "completed", "failed" or "cancelled". */
export interface JobRecord {
  job_id: string;
  status: string;
  job_type?: string;
  progress?: number | null;
  error?: string | null;
  [member: string]: unknown;
}

export const systemApi = api.injectEndpoints({
  endpoints: (build) => ({
    getCapabilities: build.query<Capabilities, void>({ query: () => '/system/capabilities' }),
    getJob: build.query<{ job: JobRecord }, string>({
      query: (id) => `/jobs/${encodeURIComponent(id)}`,
      keepUnusedDataFor: 0,
    }),
  }),
});

export const { useGetCapabilitiesQuery, useGetJobQuery, useLazyGetJobQuery } = systemApi;
