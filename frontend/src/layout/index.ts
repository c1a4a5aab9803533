export { ConfirmDialog } from '../components/ConfirmDialog';
export { ProjectProvider, useProject, type ProjectState } from './project/ProjectProvider';
export { ScopeStatus } from './project/ScopeStatus';
export { DEFAULT_SCOPE, type Scope, type ScopeMode } from './project/scope';
export { useConfirmIfDirty, useConfirmReplacing, useRegisterUnsavedChanges, useSaveInFlight, type KeepThroughSignIn, type SaveInFlight } from './unsaved/UnsavedChangesProvider';
export { useKeptDrafts, type KeptDrafts } from './unsaved/useKeptDrafts';
export { useWordsField, type PartWords } from './unsaved/useWordsField';
export { ShortcutTable } from './ShortcutsDialog';
