// A minimal WebKitGTK browser for the test driver's own self-test: one window
// with the given title, optionally a menu bar above the webview (as the real
// program has), loading one address.
//
//   zb_probe_browser [--menu] TITLE URL

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool with_menu = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--menu") == 0) {
    with_menu = true;
    first = 2;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: %s [--menu] TITLE URL\n", argv[0]);
    return 2;
  }
  const char* title = argv[first];
  const char* url = argv[first + 1];

  gtk_init(&argc, &argv);

  // Widgets are owned by their containers; the window is destroyed on close.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  if (with_menu) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* account = gtk_menu_item_new_with_label("Account");
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Sign out"));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(account), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), account);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }

  GtkWidget* view = webkit_web_view_new();
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
