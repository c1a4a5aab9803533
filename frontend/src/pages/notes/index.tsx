import { PlaceholderPage } from '../../app/PlaceholderPage';

export const NewNotePage = () => <PlaceholderPage namespace="notes" titleKey="new_title" />;
export const NoteDetailPage = () => <PlaceholderPage namespace="notes" titleKey="detail_title" />;
