import { api } from '../../api/cache';
import { idField, itemsOf, listTags, seg, type ApiRecord } from '../../api/endpointHelpers';

const LIST = { type: 'VaultConnections' as const, id: 'LIST' };

export interface VaultConnection {
  connection_id: string;
  vault_name?: string;
  vault_path?: string;
  vault_flavor?: string;
  status?: string;
  note_count?: number;
  last_scan_at?: string | null;
  error_message?: string | null;
  [member: string]: unknown;
}

export const localVaultApi = api.injectEndpoints({
  endpoints: (build) => ({
    getVaultConnections: build.query<VaultConnection[], void>({
      query: () => '/local-vault/connections',
      providesTags: (result) => listTags('VaultConnections', 'VaultConnections', itemsOf(result), idField('connection_id')),
    }),
    createVaultConnection: build.mutation<VaultConnection, { vault_path: string } & ApiRecord>({
      query: (body) => ({ url: '/local-vault/connections', method: 'POST', body }),
      invalidatesTags: [LIST],
    }),
    deleteVaultConnection: build.mutation<ApiRecord | null, string>({
      query: (id) => ({ url: `/local-vault/connections/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: [LIST],
    }),
    scanVaultConnection: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/local-vault/connections/${seg(id)}/scan`, method: 'POST' }),
      invalidatesTags: [LIST],
    }),
    exportSession: build.mutation<ApiRecord, { id: string; session_id: string }>({
      query: ({ id, session_id }) => ({
        url: `/local-vault/connections/${seg(id)}/export/session/${seg(session_id)}`,
        method: 'POST',
      }),
    }),
    exportMemory: build.mutation<ApiRecord, { id: string; memory_id: string }>({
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
