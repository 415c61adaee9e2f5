#include "app/ui_preview_options.h"

UiPreviewOptions& uiPreviewOptions() {
    static UiPreviewOptions options;
    return options;
}
