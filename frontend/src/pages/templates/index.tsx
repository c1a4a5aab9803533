export { TemplatesPage } from './GalleryPage';
export { TemplateEditorPage } from './TemplatePage';
export { TemplatePreviewPage } from './PreviewPage';
