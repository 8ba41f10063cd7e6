// notification_utils: builds the notification files that a package or the system lacks.
//   notification_utils --gen_category_file TEXTDIR LANG
//   notification_utils --sync_setting ENU_CATEGORY_FILE FILTER_FILE
#include "notification_utils/utils.h"

int main(int argc, char** argv) { return notification_utils::Main(argc, argv); }
