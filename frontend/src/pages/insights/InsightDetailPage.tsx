import { Download, Save, Trash2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Link, useLocation, useNavigate, useParams, useSearchParams } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { isNotFoundError, isPermanentError, storedNowOf } from '../../api/errors';
import { isDesktop } from '../../api/runtime';
import { READ_STORED_NOW, useStoredNow } from '../../api/storedNow';
import { useToast } from '../../api/toast';
import { Badge } from '../../components/Badge';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { TextArea } from '../../components/Controls';
import { Dropdown } from '../../components/Dropdown';
import { ErrorState } from '../../components/ErrorState';
import { InlineList, MetaLine } from '../../components/ItemCard';
import { LoadingState } from '../../components/LoadingState';
import { MarkdownContent } from '../../components/markdown/MarkdownContent';
import { Breadcrumb, PageFrame } from '../../components/Page';
import { BackLink } from '../../components/BackLink';
import { DetailHeader } from '../../components/DetailHeader';
import { SectionHeader } from '../../components/SectionHeader';
import { StoredChangeNotice } from '../../components/StoredChangeNotice';
import { Toolbar } from '../../components/Toolbar';
import { useGetInsightQuery, useUpdateInsightMutation, type Insight, type InsightStatus } from '../../features/insights';
import { useExportMemoryMutation, useGetVaultConnectionsQuery } from '../../features/local-vault';
import { useRegisterUnsavedChanges, useSaveInFlight, useWordsField } from '../../layout';
import { addQueryParam, documentPath } from '../../lib/documents';
import { safeReturnPath } from '../../lib/returnPath';
import { baseFor } from '../../lib/storedBase';
import { formatRelativeTime } from '../../lib/time';
import { useStoredChange } from '../../lib/useStoredChange';
import { exportTarget, formOf, INSIGHT_STATUSES, libraryInsightsTarget, sameForm, saveRequest, type InsightForm } from './insightForm';
import styles from './insights.module.css';

export function InsightDetailPage() {
  const { id = '' } = useParams();
  // another insight is another page: its form, and what it knows of the stored insight, start afresh
  return <InsightView key={id} id={id} />;
}

function InsightView({ id }: { id: string }) {
  const t = useTranslations('insight_detail');
  const common = useTranslations('common');
  const locale = useLocale();
  const toast = useToast();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const back = safeReturnPath(params.get('returnTo'), '/library?tab=insights');
  const here = `${location.pathname}${location.search}`;
  const desktop = isDesktop();

  const insight = useGetInsightQuery(id, { skip: !id, ...READ_STORED_NOW });
  const connections = useGetVaultConnectionsQuery(undefined, { skip: !desktop });
  const [updateInsight, updating] = useUpdateInsightMutation();
  const [exportMemory, exporting] = useExportMemoryMutation();
  const [form, setForm] = useState<InsightForm | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [handOver, setHandOver] = useState<{ target: string; doc_id: string; title: string } | null>(null);

  // the insight as stored now: read as the page opens and as the window comes back into focus
  const data = useStoredNow(insight);
  /** The stored state the form builds on: the one it took, or the one its last save stored. */
  const [shown, setShown] = useState<Insight | null>(null);
  const changed = Boolean(form && shown && !sameForm(form, formOf(shown)));
  // A state stored elsewhere is taken when the form holds nothing unsaved; over unsaved words
  // the page says so, and "Save insight" stores the words in its place.
  const elsewhere = useStoredChange<Insight>({
    stored: data,
    stamp: (item) => item.updated_at ?? '',
    same: (a, b) => sameForm(formOf(a), formOf(b)),
    unsaved: changed,
    saving: updating.isLoading,
    take: (item) => {
      setShown(item);
      setForm(formOf(item));
    },
  });
  // a move while a save runs waits for it, and asks only about words it did not store; after
  // "Stay" the focus is back in the field last written in (the title or the body)
  const inFlight = useSaveInFlight();
  const words = useWordsField();
  useRegisterUnsavedChanges(changed && handOver === null, words.field, inFlight.wait);

  // The delete is handed to the library once the guard has let go.
  useEffect(() => {
    if (!handOver) return;
    navigate(handOver.target, { replace: true, state: { pendingDeleteInsight: { doc_id: handOver.doc_id, title: handOver.title } } });
  }, [handOver, navigate]);

  if (!data || !form) {
    // an insight that has come shows as soon as its form has taken it, never as a failure
    // a copy cached by an earlier visit waits for its read, which answers it or fails
    if (!data && (insight.isError || (!insight.currentData && insight.isSuccess && !insight.isFetching))) {
      return (
        <PageFrame width="detail">
          <ErrorState
            level={1}
            title={isNotFoundError(insight.error) ? t('not_found') : t('load_failed')}
            onRetry={() => void insight.refetch()}
            backHref={back}
          />
        </PageFrame>
      );
    }
    return (
      <PageFrame width="detail">
        <LoadingState label={common('loading')} />
      </PageFrame>
    );
  }

  const shownTitle = form.title.trim() || data.title?.trim() || common('untitled');
  const set = (change: Partial<InsightForm>) => setForm((current) => (current ? { ...current, ...change } : current));

  const save = async () => {
    const sent = form;
    // a press with the page saying that the insight changed elsewhere: the person's words go in its place
    elsewhere.keepMine();
    const body = saveRequest(data, form);
    // built on the state the page last knew as stored: a save of its own answers the next one's
    const request = updateInsight({ id: data.doc_id, ...body, base: baseFor(elsewhere.baseNow() ?? data, body) }).unwrap();
    void inFlight.track(request);
    try {
      // What was stored may differ from what was typed (a trimmed or a blank title);
      // the form shows it unless it was edited while the save ran.
      const answer = await request;
      elsewhere.stored(answer.updated_at ?? '', answer);
      setShown(answer);
      const stored = formOf(answer);
      setForm((current) => (current && sameForm(current, sent) ? stored : current));
    } catch (error) {
      // refused as built on an older state: the words stay, and the page shows the other one
      const current = storedNowOf<Insight>(error);
      if (current) elsewhere.refused(current);
      // network, time-out and server failures have had their toast already
      else if (isPermanentError(error)) toast.error(common('save_failed_retry'));
    }
  };

  const exportToVault = async () => {
    const target = exportTarget(desktop, connections.data);
    if ('problem' in target) {
      toast.error(t(target.problem));
      return;
    }
    try {
      const done = await exportMemory({ id: target.connectionId, memory_id: data.doc_id }).unwrap();
      toast.success(t('exported', { path: done.relative_path }));
    } catch {
      toast.error(t('export_failed'));
    }
  };

  const confirmDelete = () => {
    setConfirming(false);
    setHandOver({ target: libraryInsightsTarget(back), doc_id: data.doc_id, title: form.title.trim() || data.title });
  };

  const when = (value: string | null | undefined) => (value ? formatRelativeTime(value, common, locale) : '—');

  return (
    <PageFrame width="detail">
      <div ref={words.part} className={styles.header}>
        <Breadcrumb items={[{ label: t('library'), href: back }, { label: shownTitle }]} />
        <BackLink to={back} />
        <DetailHeader
          title={shownTitle}
          titleEditor={
            <input
              className={styles.titleInput}
              value={form.title}
              aria-label={t('title_label')}
              placeholder={common('untitled')}
              onChange={(event) => set({ title: event.target.value })}
            />
          }
        >
          <Toolbar className={styles.toolbar}>
            <Badge tone={form.status === 'active' ? 'positive' : 'plain'}>{t(`status_${form.status}`)}</Badge>
            <Dropdown
              aria-label={t('status_label')}
              value={form.status}
              onChange={(value) => set({ status: value as InsightStatus })}
              items={INSIGHT_STATUSES.map((status) => ({ value: status, label: t(`status_${status}`) }))}
            />
            <span className={styles.spacer} />
            <Button onClick={() => void exportToVault()} disabled={!desktop || exporting.isLoading}>
              <Download size={14} aria-hidden="true" />
              {exporting.isLoading ? common('loading') : t('export')}
            </Button>
            <Button variant="primary" onClick={() => void save()} disabled={!changed || updating.isLoading} data-testid="insight-save">
              <Save size={14} aria-hidden="true" />
              {updating.isLoading ? t('saving') : t('save')}
            </Button>
            <Button variant="danger" onClick={() => setConfirming(true)}>
              <Trash2 size={14} aria-hidden="true" />
              {t('delete')}
            </Button>
          </Toolbar>
        </DetailHeader>
      </div>

      {elsewhere.changed ? (
        <StoredChangeNotice
          other={[
            { label: t('title_label'), text: elsewhere.changed.title ?? '' },
            { label: t('status_label'), text: t(`status_${formOf(elsewhere.changed).status}`) },
            { label: t('body_label'), text: elsewhere.changed.body ?? '' },
          ]}
          keeps="nothing"
          onSaveMine={() => void save()}
          saving={updating.isLoading}
          wordsField={words.field}
        />
      ) : null}

      <section ref={words.part} className={styles.section} aria-labelledby="insight-body">
        <SectionHeader id="insight-body" title={t('body')} />
        <TextArea
          font="mono"
          value={form.body}
          rows={10}
          aria-label={t('body_label')}
          onChange={(event) => set({ body: event.target.value })}
        />
        <Card as="div" padding="sm" radius="md" dashed data-testid="insight-preview">
          <MarkdownContent text={form.body} />
        </Card>
      </section>

      <section className={styles.section} aria-labelledby="insight-tags">
        <SectionHeader id="insight-tags" title={t('tags')} />
        {data.tags.length > 0 ? (
          <InlineList className={styles.inline}>
            {data.tags.map((tag) => (
              <li key={tag}>#{tag}</li>
            ))}
          </InlineList>
        ) : (
          <p className={styles.muted}>{t('no_tags')}</p>
        )}
      </section>

      <section className={styles.section} aria-labelledby="insight-sessions">
        <SectionHeader id="insight-sessions" title={t('source_sessions')} />
        {data.source_session_ids.length > 0 ? (
          <InlineList className={styles.inline}>
            {data.source_session_ids.map((session, index) => (
              <li key={session}>
                <Link to={addQueryParam(`/sessions/${encodeURIComponent(session)}`, 'returnTo', here)}>{t('session_n', { index: index + 1 })}</Link>
              </li>
            ))}
          </InlineList>
        ) : (
          <p className={styles.muted}>{t('none')}</p>
        )}
      </section>

      <section className={styles.section} aria-labelledby="insight-documents">
        <SectionHeader id="insight-documents" title={t('source_documents')} />
        {data.source_doc_ids.length > 0 ? (
          <InlineList className={styles.inline}>
            {data.source_doc_ids.map((doc, index) => {
              const path = documentPath('source', doc);
              return (
                <li key={doc}>
                  {path ? <Link to={addQueryParam(path, 'returnTo', here)}>{t('document_n', { index: index + 1 })}</Link> : null}
                </li>
              );
            })}
          </InlineList>
        ) : (
          <p className={styles.muted}>{t('none')}</p>
        )}
      </section>

      <MetaLine className={styles.meta}>
        <span>{t('origin', { value: data.origin?.trim() || '—' })}</span>
        <span>{t('created', { value: when(data.created_at) })}</span>
        <span>{t('updated', { value: when(data.updated_at) })}</span>
      </MetaLine>

      <ConfirmDialog
        isOpen={confirming}
        variant="danger"
        title={t('delete_title', { name: shownTitle })}
        description={t('delete_description')}
        confirmLabel={t('delete')}
        cancelLabel={common('cancel')}
        onConfirm={confirmDelete}
        onCancel={() => setConfirming(false)}
      />
    </PageFrame>
  );
}
