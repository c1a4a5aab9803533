import { RotateCcw } from 'lucide-react';
import { useMemo, useState } from 'react';
import { useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Button } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { NativeSelect, Skeleton, TextInput } from '../../../components/Controls';
import {
  providerDialogError,
  providersForTask,
  ROUTING_TASKS,
  toProviderRecords,
  typesModelName,
  useDeleteRoutingPolicyMutation,
  useGetProviderModelsQuery,
  useGetProvidersQuery,
  useGetRoutingPoliciesQuery,
  useSetRoutingPolicyMutation,
  type ProviderRecord,
  type RoutingPolicy,
  type RoutingTask,
} from '../../../features/providers';
import { useRegisterUnsavedChanges, useSaveInFlight, useWordsField } from '../../../layout';
import { useDrafts } from '../../../lib/useDrafts';
import { LoadError, SettingsSection, useSettingsAlert } from '../frame';
import styles from '../settings.module.css';
import type { SectionToggle } from './AccountSection';
import { useProviderName } from './ProvidersSection';

interface Choice {
  provider: string;
  model: string;
}

const DEFAULT = '';

function choicesFrom(policies: readonly RoutingPolicy[] | undefined): Partial<Record<string, Choice>> {
  const out: Partial<Record<string, Choice>> = {};
  for (const policy of policies ?? []) out[policy.task_type] = { provider: policy.provider, model: policy.model ?? '' };
  return out;
}

const sameChoice = (a: Choice | null, b: Choice | null) => a === b || (a !== null && b !== null && a.provider === b.provider && a.model === b.model);

export function ModelRoutingSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const tr = useTranslations();
  const toast = useToast();
  const alert = useSettingsAlert();
  const policies = useGetRoutingPoliciesQuery();
  const providers = useGetProvidersQuery();
  const [setPolicy] = useSetRoutingPolicyMutation();
  const [deletePolicy, { isLoading: resetting }] = useDeleteRoutingPolicyMutation();
  const [confirmReset, setConfirmReset] = useState<RoutingTask | null>(null);
  const records = toProviderRecords(providers.data);

  // Each row keeps what the person chose and has not saved: a re-read of the policies
  // (after another row's save, say) changes only the rows left as stored, and a row
  // just saved takes its stored policy once the list holds it.
  const stored = useMemo(() => choicesFrom(policies.data), [policies.data]);
  const choices = useDrafts<Choice | null>(stored, null, sameChoice);
  // a row chosen and not saved yet (or on its way) is unsaved work; a stored one is not. A move
  // while a row is saved waits for it, and asks only about rows left unsaved; after "Stay" the
  // focus is back in the field last written in.
  const inFlight = useSaveInFlight();
  const words = useWordsField();
  useRegisterUnsavedChanges(ROUTING_TASKS.some((task) => choices.unsaved(task)), words.field, inFlight.wait);

  const onSave = async (task: RoutingTask) => {
    alert.clear();
    const saving = choices.save(task, async (choice) => {
      if (!choice?.provider) return;
      const model = choice.model.trim();
      await setPolicy({ task_type: task, provider: choice.provider, ...(model ? { model } : {}) }).unwrap();
      toast.success(t('routing_saved'));
    });
    void inFlight.track(saving);
    try {
      await saving;
    } catch (error) {
      const reason = providerDialogError(error, 'routing_failed');
      alert.report(tr(`${reason.namespace}.${reason.key}`));
    }
  };

  const onReset = async (task: RoutingTask) => {
    alert.clear();
    try {
      await deletePolicy(task).unwrap();
      choices.settle(task, null);
      setConfirmReset(null);
      toast.success(t('reset_done'));
    } catch {
      setConfirmReset(null);
      alert.report(t('routing_failed'));
    }
  };

  let body;
  if (policies.isLoading || providers.isLoading) {
    body = <Skeleton height={200} />;
  } else if (policies.isError || providers.isError) {
    body = (
      <LoadError
        title={t('routing_load_failed')}
        onRetry={() => {
          void policies.refetch();
          void providers.refetch();
        }}
      />
    );
  } else {
    body = (
      <ul ref={words.part} className={styles.routingRows}>
        {ROUTING_TASKS.map((task) => (
          <RoutingRow
            key={task}
            task={task}
            choice={choices.value(task) ?? undefined}
            allowed={providersForTask(task, records)}
            hasStored={stored[task] !== undefined}
            saving={choices.saving(task)}
            onChoose={(choice) => choices.set(task, choice)}
            onSave={() => void onSave(task)}
            onReset={() => {
              alert.clear();
              setConfirmReset(task);
            }}
          />
        ))}
      </ul>
    );
  }

  const resetLabel = confirmReset ? t('reset_task_label', { task: t(`task_${confirmReset}`) }) : '';
  return (
    <SettingsSection id="model-routing" title={t('routing_title')} description={t('routing_description')} open={open} onToggle={onToggle}>
      {body}
      <ConfirmDialog
        isOpen={confirmReset !== null}
        title={t('reset_title')}
        description={resetLabel}
        confirmLabel={t('reset_to_default')}
        cancelLabel={common('cancel')}
        loading={resetting}
        testIdBase="reset-routing"
        onConfirm={() => confirmReset && void onReset(confirmReset)}
        onCancel={() => setConfirmReset(null)}
      />
    </SettingsSection>
  );
}

interface RoutingRowProps {
  task: RoutingTask;
  choice: Choice | undefined;
  allowed: ProviderRecord[];
  hasStored: boolean;
  saving: boolean;
  onChoose(choice: Choice | null): void;
  onSave(): void;
  onReset(): void;
}

function RoutingRow({ task, choice, allowed, hasStored, saving, onChoose, onSave, onReset }: RoutingRowProps) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const nameOf = useProviderName();
  const label = t(`task_${task}`);
  const provider = choice?.provider ?? DEFAULT;
  // a stored provider that is no longer allowed still shows as the row's choice
  const options = provider && !allowed.some((p) => p.name === provider) ? [...allowed, { name: provider, display_name: provider }] : allowed;
  return (
    <li className={styles.routingRow} data-task={task}>
      <span className={styles.routingTask}>{label}</span>
      <NativeSelect
        aria-label={t('routing_provider_label', { task: label })}
        value={provider}
        onChange={(event) => {
          const next = event.target.value;
          onChoose(next === DEFAULT ? null : { provider: next, model: '' });
        }}
      >
        <option value={DEFAULT}>{t('routing_default')}</option>
        {options.map((option) => (
          <option key={option.name} value={option.name}>
            {nameOf(option)}
          </option>
        ))}
      </NativeSelect>
      {provider ? (
        typesModelName(provider) ? (
          <TextInput
            aria-label={t('routing_model_label', { task: label })}
            value={choice?.model ?? ''}
            onChange={(event) => onChoose({ provider, model: event.target.value })}
          />
        ) : (
          <ModelSelect
            task={task}
            provider={provider}
            label={t('routing_model_label', { task: label })}
            value={choice?.model ?? ''}
            onChange={(model) => onChoose({ provider, model })}
          />
        )
      ) : (
        <span />
      )}
      <span className={styles.routingActions}>
        {provider ? (
          <Button size="sm" variant="primary" onClick={onSave} disabled={saving} loading={saving}>
            {saving ? common('loading') : t('save')}
          </Button>
        ) : null}
        {hasStored ? (
          provider ? (
            <Button size="sm" variant="ghost" aria-label={t('reset_task_label', { task: label })} onClick={onReset} disabled={saving}>
              <RotateCcw size={14} aria-hidden="true" />
            </Button>
          ) : (
            <Button size="sm" onClick={onReset}>
              {t('reset_to_default')}
            </Button>
          )
        ) : null}
      </span>
    </li>
  );
}

function ModelSelect(props: {
  task: RoutingTask;
  provider: string;
  label: string;
  value: string;
  onChange(model: string): void;
}) {
  const t = useTranslations('settings');
  const models = useGetProviderModelsQuery(props.provider);
  const wanted = props.task === 'embedding';
  const list = (models.data?.models ?? []).filter((model) => Boolean(model.is_embedding) === wanted);
  const known = list.some((model) => model.model_id === props.value);
  return (
    <NativeSelect
      aria-label={props.label}
      value={props.value}
      onChange={(event) => props.onChange(event.target.value)}
    >
      <option value="">{t('routing_no_model')}</option>
      {props.value && !known ? <option value={props.value}>{props.value}</option> : null}
      {list.map((model) => (
        <option key={model.model_id} value={model.model_id}>
          {model.name}
        </option>
      ))}
    </NativeSelect>
  );
}
