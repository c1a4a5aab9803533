export { AppShellSkeleton } from './AppShellSkeleton';
export { BrandMark, Wordmark, brandGeometry, type BrandAnimation, type BrandVariant } from './Brand';
export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from './Button';
export { Card, type CardAccent } from './Card';
export { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';
export {
  Badge,
  Notice,
  ProgressBar,
  SecretInput,
  Skeleton,
  Switch,
  TextInput,
  type NoticeProps,
  type NoticeTone,
  type SecretInputProps,
  type SwitchProps,
  type TextInputProps,
} from './Controls';
export { Dropdown, type DropdownItem, type DropdownProps } from './Dropdown';
export { EmptyState, type EmptyStateProps, type StateAction } from './EmptyState';
export { ErrorState, type ErrorStateProps } from './ErrorState';
export { Form, FormField, type FormFieldProps } from './Form';
export { LoadingState } from './LoadingState';
export { isModalOpen, Modal, ModalClose, type ModalProps } from './Modal';
export { Breadcrumb, PageFrame, PageHeader, type BreadcrumbItem, type PageWidth } from './Page';
export { Spinner } from './Spinner';
export { Stack, type SpaceStep } from './Stack';
