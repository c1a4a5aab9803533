import { useTranslations } from 'use-intl';
import { PageFrame, PageHeader } from '../../../components/Page';

export function SessionsListPage() {
  const t = useTranslations('sessions');
  return (
    <PageFrame>
      <PageHeader title={t('title')} />
    </PageFrame>
  );
}
