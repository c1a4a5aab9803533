import type { Template, TemplateSection, UpdateTemplateRequest } from '../../features/templates';

// The edit mode of the template page: the fields, the sections, whether
// anything changed, the banner's error and the last deleted section (for undo).

export interface DeletedSection {
  section: TemplateSection;
  index: number;
}

export interface TemplateEditState {
  name: string;
  description: string;
  defaultPrompt: string;
  sections: TemplateSection[];
  dirty: boolean;
  error: string | null;
  lastDeleted: DeletedSection | null;
}

export type TemplateEditAction =
  | { type: 'load'; template: Template }
  | { type: 'field'; field: 'name' | 'description' | 'defaultPrompt'; value: string }
  | { type: 'section'; index: number; field: 'title' | 'prompt'; value: string }
  | { type: 'move'; index: number; by: -1 | 1 }
  | { type: 'delete'; index: number }
  | { type: 'undo' }
  | { type: 'forget-deleted' }
  | { type: 'add'; id: string; title: string }
  | { type: 'error'; message: string | null };

export function editStateFrom(template: Template): TemplateEditState {
  return {
    name: template.name,
    description: template.description ?? '',
    defaultPrompt: template.default_prompt ?? '',
    sections: template.sections.map((section) => ({ ...section })),
    dirty: false,
    error: null,
    lastDeleted: null,
  };
}

const changed = (state: TemplateEditState, next: Partial<TemplateEditState>): TemplateEditState => ({
  ...state,
  ...next,
  dirty: true,
});

export function templateEditReducer(state: TemplateEditState, action: TemplateEditAction): TemplateEditState {
  switch (action.type) {
    case 'load':
      return editStateFrom(action.template);
    case 'field':
      return changed(state, { [action.field]: action.value });
    case 'section': {
      const sections = state.sections.map((section, index) =>
        index === action.index ? { ...section, [action.field]: action.value } : section,
      );
      return changed(state, { sections });
    }
    case 'move': {
      const target = action.index + action.by;
      if (target < 0 || target >= state.sections.length || action.index < 0 || action.index >= state.sections.length) {
        return state;
      }
      const sections = [...state.sections];
      const [moved] = sections.splice(action.index, 1);
      if (moved) sections.splice(target, 0, moved);
      return changed(state, { sections });
    }
    case 'delete': {
      const section = state.sections[action.index];
      if (!section) return state;
      const sections = state.sections.filter((_, index) => index !== action.index);
      // a second delete ends the first one's undo
      return changed(state, { sections, lastDeleted: { section, index: action.index } });
    }
    case 'undo': {
      if (!state.lastDeleted) return state;
      const { section, index } = state.lastDeleted;
      const sections = [...state.sections];
      sections.splice(Math.min(index, sections.length), 0, section);
      return changed(state, { sections, lastDeleted: null });
    }
    case 'forget-deleted':
      return state.lastDeleted ? { ...state, lastDeleted: null } : state;
    case 'add':
      return changed(state, { sections: [...state.sections, { id: action.id, title: action.title, prompt: '' }] });
    case 'error':
      return { ...state, error: action.message };
  }
}

const trimmedOrNull = (value: string) => {
  const trimmed = value.trim();
  return trimmed ? trimmed : null;
};

/** The save request, or null when the name is blank. */
export function saveRequest(state: TemplateEditState): UpdateTemplateRequest | null {
  const name = state.name.trim();
  if (!name) return null;
  return {
    name,
    description: trimmedOrNull(state.description),
    sections: state.sections,
    default_prompt: trimmedOrNull(state.defaultPrompt),
  };
}

/** A new section id: a random UUID v4. */
export function newSectionId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = ((bytes[6] ?? 0) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] ?? 0) & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
