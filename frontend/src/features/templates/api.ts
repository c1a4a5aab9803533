import { api } from '../../api/cache';
import { listTags, seg } from '../../api/endpointHelpers';

export interface TemplateSection {
  id: string;
  title: string;
  prompt: string;
}

export interface Template {
  template_id: string;
  name: string;
  description: string | null;
  sections: TemplateSection[];
  default_prompt: string | null;
  locale: string;
  /** System templates are seen by everyone and changed by nobody. */
  is_system: boolean;
  created_at: string;
  updated_at: string;
}

export type TemplateSummary = Pick<Template, 'template_id' | 'name' | 'description' | 'locale' | 'is_system'>;

export interface TemplateList {
  /** System templates first, then the caller's own, each by name. */
  items: TemplateSummary[];
  total: number;
}

export interface CreateTemplateRequest {
  name: string;
  description?: string | null;
  sections: TemplateSection[];
  default_prompt?: string | null;
  /** One of the seven interface languages; it never changes afterwards. */
  locale: string;
}

/** Absent members keep the stored value; null clears the description or the default prompt. */
export interface UpdateTemplateRequest {
  name?: string | null;
  description?: string | null;
  sections?: TemplateSection[] | null;
  default_prompt?: string | null;
  /** The stored state the save builds on: each member it writes as last read; refused (409) when one differs from what is stored. */
  base?: Partial<Template>;
}

export const templatesApi = api.injectEndpoints({
  endpoints: (build) => ({
    getTemplates: build.query<TemplateList, void>({
      query: () => '/templates',
      providesTags: (result) => listTags('Template', 'Templates', result?.items, (template) => template.template_id),
    }),
    getTemplate: build.query<Template, string>({
      query: (id) => `/templates/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Template', id }],
    }),
    createTemplate: build.mutation<Template, CreateTemplateRequest>({
      query: (body) => ({ url: '/templates', method: 'POST', body }),
      invalidatesTags: [{ type: 'Templates', id: 'LIST' }],
    }),
    updateTemplate: build.mutation<Template, { id: string } & UpdateTemplateRequest>({
      query: ({ id, ...body }) => ({ url: `/templates/${seg(id)}`, method: 'PUT', body }),
      // The answer is the template as stored: the reads of it show it at once, never the words
      // from before the save until they are read again (an edit opened meanwhile starts from it).
      async onQueryStarted({ id }, { dispatch, queryFulfilled }) {
        const stored = await queryFulfilled.then(({ data }) => data).catch(() => null);
        if (!stored) return;
        dispatch(templatesApi.util.updateQueryData('getTemplate', id, () => stored));
        dispatch(
          templatesApi.util.updateQueryData('getTemplates', undefined, (list) => {
            for (const item of list.items) {
              if (item.template_id !== id) continue;
              item.name = stored.name;
              item.description = stored.description;
            }
          }),
        );
      },
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'Template', id },
        { type: 'Templates', id: 'LIST' },
      ],
    }),
  }),
});

export const { useGetTemplatesQuery, useGetTemplateQuery, useCreateTemplateMutation, useUpdateTemplateMutation } =
  templatesApi;
