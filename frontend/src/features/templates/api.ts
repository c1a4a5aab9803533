import { api } from '../../api/cache';
import { idField, itemsOf, listTags, seg, type ApiRecord } from '../../api/endpointHelpers';

export const templatesApi = api.injectEndpoints({
  endpoints: (build) => ({
    getTemplates: build.query<ApiRecord, void>({
      query: () => '/templates',
      providesTags: (result) => listTags('Template', 'Templates', itemsOf(result), idField('template_id')),
    }),
    getTemplate: build.query<ApiRecord, string>({
      query: (id) => `/templates/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Template', id }],
    }),
    createTemplate: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/templates', method: 'POST', body }),
      invalidatesTags: [{ type: 'Templates', id: 'LIST' }],
    }),
    updateTemplate: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/templates/${seg(id)}`, method: 'PUT', body }),
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'Template', id },
        { type: 'Templates', id: 'LIST' },
      ],
    }),
  }),
});

export const { useGetTemplatesQuery, useGetTemplateQuery, useCreateTemplateMutation, useUpdateTemplateMutation } =
  templatesApi;
