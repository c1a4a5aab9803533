import { api } from '../../api/cache';
import { listTags, seg } from '../../api/endpointHelpers';
import type { SuccessResponse } from '../../api/records';

const LIST = { type: 'VaultConnections' as const, id: 'LIST' };

/** A folder of markdown notes connected to the vault. */
export interface VaultConnection {
  connection_id: string;
  vault_id: string;
  /** The folder's resolved absolute path. */
  vault_path: string;
  vault_name: string;
  /** "obsidian", "logseq" or "plain" ("auto" only as the stored default). */
  vault_flavor: string;
  last_scan_at: string | null;
  note_count: number;
  /** "idle", "scanning" or "error". */
  status: string;
  error_message: string | null;
  created_at: string;
}

export interface CreatedVaultConnection {
  connection_id: string;
}

export interface QueuedScan {
  job_id: string;
}

/** Where an export wrote its markdown file. */
export interface VaultExportResponse {
  /** Relative to the connected folder, "/"-separated, under "Lumeth/". */
  relative_path: string;
  vault_path: string;
}

export const localVaultApi = api.injectEndpoints({
  endpoints: (build) => ({
    getVaultConnections: build.query<VaultConnection[], void>({
      query: () => '/local-vault/connections',
      providesTags: (result) =>
        listTags('VaultConnections', 'VaultConnections', result, (connection) => connection.connection_id),
    }),
    createVaultConnection: build.mutation<CreatedVaultConnection, { vault_path: string }>({
      query: (body) => ({ url: '/local-vault/connections', method: 'POST', body }),
      invalidatesTags: [LIST],
    }),
    deleteVaultConnection: build.mutation<SuccessResponse | null, string>({
      query: (id) => ({ url: `/local-vault/connections/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: [LIST],
    }),
    scanVaultConnection: build.mutation<QueuedScan, string>({
      query: (id) => ({ url: `/local-vault/connections/${seg(id)}/scan`, method: 'POST' }),
      invalidatesTags: [LIST],
    }),
    exportSession: build.mutation<VaultExportResponse, { id: string; session_id: string }>({
      query: ({ id, session_id }) => ({
        url: `/local-vault/connections/${seg(id)}/export/session/${seg(session_id)}`,
        method: 'POST',
      }),
    }),
    exportMemory: build.mutation<VaultExportResponse, { id: string; memory_id: string }>({
      query: ({ id, memory_id }) => ({
        url: `/local-vault/connections/${seg(id)}/export/memory/${seg(memory_id)}`,
        method: 'POST',
      }),
    }),
  }),
});

export const {
  useGetVaultConnectionsQuery,
  useCreateVaultConnectionMutation,
  useDeleteVaultConnectionMutation,
  useScanVaultConnectionMutation,
  useExportSessionMutation,
  useExportMemoryMutation,
} = localVaultApi;
