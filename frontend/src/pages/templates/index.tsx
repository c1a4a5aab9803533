import { PlaceholderPage } from '../../app/PlaceholderPage';

export const TemplatesPage = () => <PlaceholderPage namespace="templates" titleKey="title" />;
export const TemplateEditorPage = () => <PlaceholderPage namespace="templates" titleKey="editor_title" />;
export const TemplatePreviewPage = () => <PlaceholderPage namespace="templates" titleKey="preview_title" />;
