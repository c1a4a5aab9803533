import { ChevronDown, ChevronRight, MoreHorizontal, Pencil, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { storedNowOf } from '../../api/errors';
import { READ_STORED_NOW } from '../../api/storedNow';
import { useToast } from '../../api/toast';
import { useAppDispatch } from '../../app/store';
import { Badge, type BadgeTone } from '../../components/Badge';
import { Button, IconButton } from '../../components/Button';
import { Card } from '../../components/Card';
import { Skeleton, TextInput } from '../../components/Controls';
import { Dropdown } from '../../components/Dropdown';
import { ErrorState } from '../../components/ErrorState';
import { StoredChangeNotice } from '../../components/StoredChangeNotice';
import {
  graphApi,
  useAddAliasMutation,
  useDeleteEntityMutation,
  useDeleteRelationMutation,
  useGetAliasSuggestionsQuery,
  useGetEntityQuery,
  useGetEntityRelationsQuery,
  useLazyListEntitiesQuery,
  useMergeEntitiesMutation,
  useSetEntityVisibilityMutation,
  useUpdateEntityMutation,
  useUpdateRelationStatusMutation,
  type EntityDetail,
  type EntityListItem,
  type EntityType,
  type RelationListItem,
} from '../../features/graph';
import { useListInsightsQuery } from '../../features/insights';
import { useRegisterUnsavedChanges, useSaveInFlight } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { recoverFocus, restingPlace } from '../../lib/focus';
import { isCompositionKey } from '../../lib/keys';
import { relationLabel } from '../../lib/graph/rules';
import { languageName } from '../../lib/text';
import { useStoredChange } from '../../lib/useStoredChange';
import { EvidenceItem } from './Evidence';
import { ENTITY_TYPES } from './graphModel';
import { EntityTypeIcon } from './labels';
import { EntityTimeline } from './tools';
import styles from './graph.module.css';

export const STATUS_TONES: Record<string, BadgeTone> = { inferred: 'muted', accepted: 'positive', edited: 'plain', rejected: 'alert' };
const RELATIONS_SHOWN = 10;

export interface EntityPanelProps {
  entityId: string;
  hidden: boolean;
  here: string;
  onSelectEntity(id: string): void;
  onSelectRelation(id: string): void;
  onClose(): void;
  onGone(): void;
  highlightedRelation?: string | null;
  /** Told whether a rename is being typed (false again when the panel goes). */
  onEditedChange?(edited: boolean): void;
}

/** What the editor sends: only the members that changed. */
export function entityChanges(current: { name: string; type: EntityType }, draft: { name: string; type: EntityType }) {
  const changes: { canonical_name?: string; entity_type?: EntityType } = {};
  const name = draft.name.trim();
  if (name && name !== current.name) changes.canonical_name = name;
  if (draft.type !== current.type) changes.entity_type = draft.type;
  return changes;
}

export function EntityPanel({ entityId, hidden, here, onSelectEntity, onClose, onGone, highlightedRelation = null, onEditedChange }: EntityPanelProps) {
  const t = useTranslations('graph');
  const toast = useToast();
  const dispatch = useAppDispatch();
  // the concept as stored now (its name is edited here): read as the panel opens on it and as the window comes back into focus
  const entity = useGetEntityQuery(entityId, { ...READ_STORED_NOW, refetchOnMountOrArgChange: true });
  const relations = useGetEntityRelationsQuery({ id: entityId, min_confidence: 0.25 });
  const closeRef = useRef<HTMLButtonElement | null>(null);
  const nameField = useRef<HTMLInputElement | null>(null);
  const [editing, setEditing] = useState(false);
  const [draftName, setDraftName] = useState('');
  const [draftType, setDraftType] = useState<EntityType>('concept');
  // the draft as it stands, for a save that answers after keys changed it
  const draftNow = useRef({ name: draftName, type: draftType });
  draftNow.current = { name: draftName, type: draftType };
  /** The name and type the editor's words start from: typed words are those that differ. */
  const [openedWith, setOpenedWith] = useState({ name: '', type: 'concept' as EntityType });
  const editingNow = useRef(editing);
  editingNow.current = editing;
  const [showAll, setShowAll] = useState(false);
  const [openActions, setOpenActions] = useState<string | null>(null);
  const [confirmDeleteRelation, setConfirmDeleteRelation] = useState<string | null>(null);
  const [timelineOpen, setTimelineOpen] = useState(false);
  const [manageOpen, setManageOpen] = useState(false);
  const [suggestionsOpen, setSuggestionsOpen] = useState(false);
  const [merging, setMerging] = useState<'search' | 'confirm' | null>(null);
  const [mergeQuery, setMergeQuery] = useState('');
  const [mergeTarget, setMergeTarget] = useState<EntityListItem | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [updateEntity, updateState] = useUpdateEntityMutation();
  const [updateStatus] = useUpdateRelationStatusMutation();
  const [deleteRelation] = useDeleteRelationMutation();
  const [addAlias] = useAddAliasMutation();
  const [setVisibility] = useSetEntityVisibilityMutation();
  const [merge, mergeState] = useMergeEntitiesMutation();
  const [deleteEntity, deleteState] = useDeleteEntityMutation();
  const [searchMerge, mergeResults] = useLazyListEntitiesQuery();
  const suggestions = useGetAliasSuggestionsQuery({ id: entityId, limit: 6 }, { skip: !suggestionsOpen });
  const name = entity.data?.canonical_name ?? '';
  const insights = useListInsightsQuery({ search: name, limit: 5 }, { skip: !name });

  const edited =
    editing && entity.data !== undefined && (draftName.trim() !== entity.data.canonical_name.trim() || draftType !== entity.data.entity_type);
  const typed = editing && (draftName !== openedWith.name || draftType !== openedWith.type);

  // Each rename names the revision of the concept its words build on: the panel's read, or the
  // answer of its own last rename. A state of the concept stored elsewhere (read as the window
  // comes back, or answered by the service with the refusal of a rename built on an older one)
  // is taken by an editor holding nothing typed; over typed words the panel says so, and no
  // rename stores them until "Save my version".
  const elsewhere = useStoredChange<EntityDetail>({
    stored: entity.data?.entity_id === entityId ? entity.data : undefined,
    stamp: (item) => item.revision,
    same: (a, b) => a.canonical_name === b.canonical_name && a.entity_type === b.entity_type,
    unsaved: typed,
    saving: updateState.isLoading,
    take: (item) => {
      if (!editingNow.current) return;
      setOpenedWith({ name: item.canonical_name, type: item.entity_type });
      setDraftName(item.canonical_name);
      setDraftType(item.entity_type);
    },
  });
  // a rename typed is unsaved work: a move asks, unless its save runs, which the move waits for;
  // after "Stay" the focus is back in the name's field
  const inFlight = useSaveInFlight();
  useRegisterUnsavedChanges(edited, () => nameField.current, inFlight.wait);
  const reportEdited = useRef(onEditedChange);
  reportEdited.current = onEditedChange;
  useEffect(() => reportEdited.current?.(edited), [edited]);
  useEffect(() => () => reportEdited.current?.(false), []);

  // The name's editor closes (renamed, cancelled, by a key or a button): a focus it held goes
  // to the concept's name as it now reads, where one more key changes nothing, never to the
  // page. "Edit" is the next Tab stop from there.
  const nameHeading = useRef<HTMLHeadingElement | null>(null);
  const wasEditing = useRef(editing);
  useLayoutEffect(() => {
    if (wasEditing.current && !editing) recoverFocus(restingPlace(nameHeading.current));
    wasEditing.current = editing;
  }, [editing]);

  // The close button takes the focus when the panel opens. It is one element through the
  // placeholder, the details and the error (its key keeps it when the header around it
  // changes), so the focus stays on it once the details arrive.
  useEffect(() => {
    closeRef.current?.focus();
  }, [entityId]);

  const aliases = entity.data?.aliases ?? [];
  const aliasSet = useMemo(() => new Set(aliases.map((alias) => alias.alias_text.trim().toLowerCase())), [aliases]);

  if (entity.isLoading) {
    return (
      <Card as="aside" tone="raised" padding="md" className={styles.sidePanel} aria-label={t('concept_details')} data-testid="entity-panel">
        <div className={styles.panelHeader}>
          <Skeleton width="60%" height={20} />
          <IconButton key="close" ref={closeRef} label={t('close_concept')} icon={<X size={14} aria-hidden="true" />} onClick={onClose} />
        </div>
        <Skeleton height={80} />
      </Card>
    );
  }
  if (entity.isError || !entity.data) {
    return (
      <Card as="aside" tone="raised" padding="md" className={styles.sidePanel} aria-label={t('concept_details')} data-testid="entity-panel">
        <div className={styles.panelHeader}>
          <h2 className={styles.panelTitle}>{t('error')}</h2>
          <IconButton key="close" ref={closeRef} label={t('close_concept')} icon={<X size={14} aria-hidden="true" />} onClick={onClose} />
        </div>
        <ErrorState variant="inline" title={t('error')} message={t('entity_load_failed')} onRetry={() => void entity.refetch()} retryLabel={t('try_again')} />
      </Card>
    );
  }
  const detail = entity.data;
  const typeLabel = (type: string) => t(`type_${type}`);

  // The fields take keys while the save runs. Edit mode ends when the save succeeds with the
  // draft as it was sent; a change made meanwhile stays in the fields, unsaved. A rename refused
  // as built on an older revision keeps its words, with the concept as the refusal says it is
  // stored now; "Save my version" sends them again on that revision.
  const save = async (mine = false) => {
    if (updateState.isLoading) return;
    // the concept changed elsewhere: the words stay, unsaved, until the person says
    if (mine) elsewhere.keepMine();
    else if (elsewhere.changedNow()) return;
    const sent = draftNow.current;
    const base = elsewhere.baseNow() ?? detail;
    const changes = entityChanges({ name: base.canonical_name, type: base.entity_type }, { name: draftName, type: draftType });
    if (Object.keys(changes).length === 0) {
      setEditing(false);
      return;
    }
    const sending = updateEntity({ id: entityId, ...changes, expected_revision: base.revision }).unwrap();
    const stored = await inFlight.track(
      sending.then((answer) => {
        const item = { ...base, canonical_name: changes.canonical_name ?? base.canonical_name, entity_type: changes.entity_type ?? base.entity_type, revision: answer.revision ?? base.revision };
        elsewhere.stored(answer.revision ?? null, item);
        // the panel shows the concept as its rename stored it at once, not once it is read again
        dispatch(
          graphApi.util.updateQueryData('getEntity', entityId, (read) => {
            // a read that answered a later state already is left as it is
            if (answer.revision !== undefined && read.revision !== undefined && read.revision >= answer.revision) return;
            read.canonical_name = item.canonical_name;
            read.entity_type = item.entity_type;
            read.revision = item.revision;
          }),
        );
        return answer;
      }),
    );
    if (stored) {
      toast.success(t('concept_updated'));
      setOpenedWith({ name: changes.canonical_name ?? sent.name, type: changes.entity_type ?? sent.type });
      if (draftNow.current.name === sent.name && draftNow.current.type === sent.type) setEditing(false);
      return;
    }
    const current = await sending.then(
      () => null,
      (error: unknown) => storedNowOf<EntityDetail>(error),
    );
    if (current) elsewhere.refused(current);
    else toast.error(t('concept_update_failed'));
  };

  const list = relations.data ?? [];
  const highlighted = highlightedRelation ? list.find((relation) => relation.relation_id === highlightedRelation) : undefined;
  const others = list.filter((relation) => relation !== highlighted);
  const visible = showAll ? others : others.slice(0, RELATIONS_SHOWN);
  const describe = (relation: RelationListItem) => {
    const self = relation.from_entity.entity_id === relation.to_entity.entity_id;
    const other = relation.from_entity.entity_id === entityId ? relation.to_entity : relation.from_entity;
    return self ? relationLabel(t, relation.relation_type) : `${relationLabel(t, relation.relation_type)} ${other.canonical_name}`;
  };

  const relationCard = (relation: RelationListItem, full: boolean) => {
    const self = relation.from_entity.entity_id === relation.to_entity.entity_id;
    const outgoing = relation.from_entity.entity_id === entityId;
    const other = outgoing ? relation.to_entity : relation.from_entity;
    const description = describe(relation);
    return (
      <li key={relation.relation_id} className={styles.relation} data-testid="entity-relation">
        <div className={styles.relationRow}>
          {self ? (
            <span>{relationLabel(t, relation.relation_type)}</span>
          ) : (
            <>
              <span aria-hidden="true">{outgoing ? '→' : '←'}</span>
              <span>{relationLabel(t, relation.relation_type)}</span>
              <Button size="sm" variant="link" onClick={() => onSelectEntity(other.entity_id)}>
                {other.canonical_name}
              </Button>
            </>
          )}
          <Badge size="sm" tone={STATUS_TONES[relation.status] ?? 'plain'}>
            {t(`status_${relation.status}`)}
          </Badge>
          <IconButton
            label={`${t('actions')}: ${description}`}
            icon={<MoreHorizontal size={14} aria-hidden="true" />}
            aria-expanded={openActions === relation.relation_id}
            onClick={() => setOpenActions((open) => (open === relation.relation_id ? null : relation.relation_id))}
          />
        </div>
        {relation.evidence_samples.length > 0 ? (
          <ul className={styles.evidenceList}>
            {relation.evidence_samples.map((sample) => (
              <EvidenceItem key={sample.relation_evidence_id} sample={sample} here={here} full={full} />
            ))}
          </ul>
        ) : null}
        {openActions === relation.relation_id ? (
          <div className={styles.inlineActions}>
            {relation.status === 'inferred' ? (
              <Button size="sm" variant="secondary" aria-label={t('accept_relation', { name: description })} onClick={() => void updateStatus({ id: relation.relation_id, status: 'accepted' })}>
                {t('accept')}
              </Button>
            ) : null}
            {relation.status !== 'rejected' ? (
              <Button size="sm" variant="secondary" aria-label={t('reject_relation', { name: description })} onClick={() => void updateStatus({ id: relation.relation_id, status: 'rejected' })}>
                {t('reject')}
              </Button>
            ) : null}
            <Button size="sm" variant="danger" aria-label={t('delete_relation_named', { name: description })} onClick={() => setConfirmDeleteRelation(relation.relation_id)}>
              {t('delete')}
            </Button>
          </div>
        ) : null}
        {confirmDeleteRelation === relation.relation_id ? (
          <div className={styles.confirm} role="alertdialog" aria-label={t('delete_relation_question')}>
            <p>{t('delete_relation_question')}</p>
            <div className={styles.inlineActions}>
              <Button size="sm" variant="ghost" onClick={() => setConfirmDeleteRelation(null)}>
                {t('cancel')}
              </Button>
              <Button
                size="sm"
                variant="danger"
                onClick={async () => {
                  try {
                    await deleteRelation(relation.relation_id).unwrap();
                    toast.success(t('relation_deleted'));
                  } catch {
                    toast.error(t('relation_delete_failed'));
                  }
                  setConfirmDeleteRelation(null);
                }}
              >
                {t('delete_relation')}
              </Button>
            </div>
          </div>
        ) : null}
      </li>
    );
  };

  const aliasText = aliases.slice(0, 3).map((alias) => alias.alias_text).join(', ') + (aliases.length > 3 ? ` +${aliases.length - 3}` : '');
  const suggestionList = (suggestions.data?.suggestions ?? []).filter((suggestion) => !aliasSet.has(suggestion.alias.trim().toLowerCase()));
  const insightCount = insights.data?.insights?.length ?? 0;
  const mergeItems = (mergeResults.data?.items ?? []).filter((item) => item.entity_id !== entityId);

  return (
    <Card as="aside" tone="raised" padding="md" className={styles.sidePanel} aria-label={t('concept_details')} data-testid="entity-panel">
      <div className={styles.panelHeader}>
        <EntityTypeIcon type={detail.entity_type} size={18} />
        {editing ? (
          <div className={styles.editor}>
            <TextInput
              ref={nameField}
              autoFocus
              aria-label={t('name')}
              value={draftName}
              onChange={(event) => setDraftName(event.target.value)}
              onKeyDown={(event) => {
                // the Enter or Escape that ends a composition only ends it
                if (isCompositionKey(event)) return;
                if (event.key === 'Enter') {
                  event.preventDefault();
                  void save();
                } else if (event.key === 'Escape') {
                  event.preventDefault();
                  event.stopPropagation();
                  setEditing(false);
                }
              }}
            />
            <Dropdown aria-label={t('type')} value={draftType} onChange={(value) => setDraftType(value as EntityType)} items={ENTITY_TYPES.map((type) => ({ value: type, label: typeLabel(type) }))} />
            {elsewhere.changed ? (
              <StoredChangeNotice
                other={[
                  { label: t('name'), text: elsewhere.changed.canonical_name },
                  { label: t('type'), text: typeLabel(elsewhere.changed.entity_type) },
                ]}
                keeps="nothing"
                onSaveMine={() => void save(true)}
                saving={updateState.isLoading}
                wordsField={() => nameField.current}
              />
            ) : null}
            <div className={styles.inlineActions}>
              <Button size="sm" variant="primary" loading={updateState.isLoading} onClick={() => void save()}>
                {t('save')}
              </Button>
              <Button size="sm" variant="ghost" disabled={updateState.isLoading} onClick={() => setEditing(false)}>
                {t('cancel')}
              </Button>
            </div>
          </div>
        ) : (
          <div className={styles.titleBlock}>
            <div className={styles.titleRow}>
              <h2 ref={nameHeading} className={styles.panelTitle}>
                {detail.canonical_name}
              </h2>
              <IconButton
                label={`${t('edit')}: ${detail.canonical_name}`}
                icon={<Pencil size={14} aria-hidden="true" />}
                onClick={() => {
                  setOpenedWith({ name: detail.canonical_name, type: detail.entity_type });
                  setDraftName(detail.canonical_name);
                  setDraftType(detail.entity_type);
                  setEditing(true);
                }}
              />
            </div>
            <div className={styles.badges}>
              <Badge size="sm" tone="plain" data-entity-type={detail.entity_type}>
                {typeLabel(detail.entity_type)}
              </Badge>
              {hidden ? (
                <Badge size="sm" tone="muted">
                  {t('hidden')}
                </Badge>
              ) : null}
              {aliases.length > 0 ? (
                <span className={styles.muted} title={aliases.map((alias) => alias.alias_text).join(', ')}>
                  {aliasText}
                </span>
              ) : null}
            </div>
          </div>
        )}
        <IconButton key="close" ref={closeRef} label={t('close_concept')} icon={<X size={14} aria-hidden="true" />} onClick={onClose} />
      </div>

      <section className={styles.panelSection}>
        <h3 className={styles.sectionTitle}>{t('connections')}</h3>
        {relations.isLoading ? (
          <Skeleton height={12} />
        ) : list.length === 0 ? (
          <p className={styles.muted}>{t('no_connections')}</p>
        ) : (
          <ul className={styles.relationList}>
            {highlighted ? (
              <>
                <li className={styles.muted}>
                  {t('selected_connection')}: {highlighted.from_entity.canonical_name} → {relationLabel(t, highlighted.relation_type)} → {highlighted.to_entity.canonical_name}
                </li>
                {relationCard(highlighted, true)}
              </>
            ) : null}
            {visible.map((relation) => relationCard(relation, false))}
          </ul>
        )}
        {!showAll && others.length > RELATIONS_SHOWN ? (
          <Button size="sm" variant="link" onClick={() => setShowAll(true)}>
            {t('more_relations', { count: others.length - RELATIONS_SHOWN })}
          </Button>
        ) : null}
      </section>

      <section className={styles.panelSection}>
        <Link to={addQueryParam(addQueryParam('/search', 'q', detail.canonical_name), 'returnTo', here)}>{t('found_in', { count: detail.mention_count })}</Link>
        {insightCount > 0 ? (
          <Link to={addQueryParam(addQueryParam('/library?tab=insights', 'q', detail.canonical_name), 'returnTo', here)}>
            {t('related_insights', { count: insightCount })}
          </Link>
        ) : null}
      </section>

      <section className={styles.panelSection}>
        <button type="button" className={styles.sectionToggle} aria-expanded={timelineOpen} onClick={() => setTimelineOpen((open) => !open)}>
          {timelineOpen ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          {t('timeline_section')}
        </button>
        {timelineOpen ? <EntityTimeline entityId={entityId} /> : null}
      </section>

      <section className={styles.panelSection}>
        <button type="button" className={styles.sectionToggle} aria-expanded={manageOpen} onClick={() => setManageOpen((open) => !open)}>
          {manageOpen ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          {t('manage')}
        </button>
        {manageOpen ? (
          <div className={styles.manage}>
            {aliases.length > 0 || !suggestionsOpen ? (
              <div>
                <h4 className={styles.sectionTitle}>{t('also_known_as')}</h4>
                <div className={styles.badges}>
                  {aliases.map((alias) => (
                    <Badge key={alias.alias_id} size="sm" tone="plain">
                      {alias.alias_text}
                    </Badge>
                  ))}
                </div>
                {!suggestionsOpen ? (
                  <Button size="sm" variant="secondary" onClick={() => setSuggestionsOpen(true)}>
                    {t('find_alternative_names')}
                  </Button>
                ) : null}
              </div>
            ) : null}
            {suggestionsOpen ? (
              suggestions.isFetching && !suggestions.data ? (
                <Skeleton height={40} />
              ) : (
                <ul className={styles.suggestions} data-testid="alias-suggestions">
                  {suggestionList.map((suggestion) => (
                    <Suggestion
                      key={suggestion.alias}
                      alias={suggestion.alias}
                      language={suggestion.language_code}
                      similarity={suggestion.similarity}
                      rationale={suggestion.rationale}
                      onAccept={async () => {
                        try {
                          await addAlias({ id: entityId, alias: suggestion.alias.trim(), language_code: suggestion.language_code || 'en', is_verified: true }).unwrap();
                          toast.success(t('name_added'));
                          void suggestions.refetch();
                        } catch {
                          toast.error(t('name_add_failed'));
                        }
                      }}
                    />
                  ))}
                </ul>
              )
            ) : null}
            <div className={styles.inlineActions}>
              <Button size="sm" variant="secondary" onClick={() => setMerging('search')}>
                {t('merge')}
              </Button>
              <Button
                size="sm"
                variant="secondary"
                onClick={async () => {
                  try {
                    await setVisibility({ id: entityId, hidden: !hidden }).unwrap();
                    toast.success(hidden ? t('concept_restored') : t('concept_hidden'));
                    if (!hidden) onClose();
                  } catch {
                    toast.error(t('visibility_failed'));
                  }
                }}
              >
                {hidden ? t('show_concept') : t('hide_concept')}
              </Button>
              <Button size="sm" variant="danger" onClick={() => setConfirmDelete(true)}>
                {t('delete_concept')}
              </Button>
            </div>
            {merging ? (
              <div className={styles.confirm} data-testid="merge-panel">
                <h4 className={styles.sectionTitle}>{t('merge_title')}</h4>
                {merging === 'search' ? (
                  <>
                    <p className={styles.muted}>{t('merge_hint', { name: detail.canonical_name })}</p>
                    <TextInput
                      autoFocus
                      aria-label={t('merge_search')}
                      placeholder={t('merge_search')}
                      value={mergeQuery}
                      onChange={(event) => {
                        const value = event.target.value;
                        setMergeQuery(value);
                        setMergeTarget(null);
                        if (value.trim()) void searchMerge({ search: value.trim(), limit: 8 });
                      }}
                    />
                    {mergeResults.isFetching ? <p className={styles.muted}>{t('loading_short')}</p> : null}
                    <ul className={styles.mergeResults}>
                      {mergeQuery.trim()
                        ? mergeItems.map((item) => (
                            <li key={item.entity_id}>
                              <Button size="sm" variant={mergeTarget?.entity_id === item.entity_id ? 'primary' : 'ghost'} aria-pressed={mergeTarget?.entity_id === item.entity_id} onClick={() => setMergeTarget(item)}>
                                {item.canonical_name}
                                <span className={styles.conceptType}>{typeLabel(item.entity_type)}</span>
                              </Button>
                            </li>
                          ))
                        : null}
                    </ul>
                    <div className={styles.inlineActions}>
                      <Button
                        size="sm"
                        variant="ghost"
                        onClick={() => {
                          setMerging(null);
                          setMergeQuery('');
                          setMergeTarget(null);
                        }}
                      >
                        {t('cancel')}
                      </Button>
                      <Button size="sm" variant="primary" disabled={!mergeTarget} onClick={() => setMerging('confirm')}>
                        {t('continue')}
                      </Button>
                    </div>
                  </>
                ) : (
                  <>
                    <p>{t('merge_confirm', { source: detail.canonical_name, target: mergeTarget?.canonical_name ?? '' })}</p>
                    <div className={styles.inlineActions}>
                      <Button size="sm" variant="ghost" onClick={() => setMerging('search')}>
                        {t('cancel')}
                      </Button>
                      <Button
                        size="sm"
                        variant="danger"
                        loading={mergeState.isLoading}
                        onClick={async () => {
                          if (!mergeTarget) return;
                          try {
                            await merge({ target_entity_id: mergeTarget.entity_id, source_entity_id: entityId }).unwrap();
                            toast.success(t('concepts_merged'));
                            onGone();
                          } catch {
                            toast.error(t('merge_failed'));
                            setMerging('search');
                          }
                        }}
                      >
                        {t('merge')}
                      </Button>
                    </div>
                  </>
                )}
              </div>
            ) : null}
            {confirmDelete ? (
              <div className={styles.confirm} role="alertdialog" aria-label={t('delete_concept')}>
                <p>{t('delete_concept_question', { name: detail.canonical_name })}</p>
                <div className={styles.inlineActions}>
                  <Button size="sm" variant="ghost" onClick={() => setConfirmDelete(false)}>
                    {t('cancel')}
                  </Button>
                  <Button
                    size="sm"
                    variant="danger"
                    loading={deleteState.isLoading}
                    onClick={async () => {
                      try {
                        await deleteEntity(entityId).unwrap();
                        toast.success(t('concept_deleted'));
                        onGone();
                      } catch {
                        toast.error(t('concept_delete_failed'));
                        setConfirmDelete(false);
                      }
                    }}
                  >
                    {t('delete')}
                  </Button>
                </div>
              </div>
            ) : null}
          </div>
        ) : null}
      </section>
    </Card>
  );
}

function Suggestion({ alias, language, similarity, rationale, onAccept }: { alias: string; language: string; similarity?: number; rationale?: string; onAccept(): void }) {
  const t = useTranslations('graph');
  const locale = useLocale();
  const code = (language ?? '').trim();
  const languageLabel = code ? (languageName(code, locale) ?? code.toUpperCase()) : 'EN';
  return (
    <li className={styles.suggestion} data-testid="alias-suggestion">
      <strong>{alias}</strong>
      <span className={styles.muted}>{languageLabel}</span>
      {typeof similarity === 'number' && Number.isFinite(similarity) ? <span className={styles.muted}>{t('similar', { score: Math.round(similarity * 100) })}</span> : null}
      {rationale ? <span className={styles.muted}>{rationale}</span> : null}
      <Button size="sm" variant="secondary" aria-label={t('accept_alternative', { alias })} onClick={onAccept}>
        {t('accept')}
      </Button>
    </li>
  );
}
