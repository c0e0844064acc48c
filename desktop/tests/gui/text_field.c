/* The window a user dictates into: one GTK text entry that holds a given text, with the cursor at its end.
 * Every change of the text is written to a file (replaced whole, so a reader never sees half a text) and
 * announced on standard output as "changed <monotonic microseconds>", the clock that latency measurements
 * compare with. The window asks for the keyboard focus once it is mapped; there is no window manager.
 *   text_field <initial text> <text file>   (runs until killed) */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>

static const char* text_file;

static void write_text(const char* text) {
    GError* error = NULL;
    if (!g_file_set_contents(text_file, text, -1, &error)) {
        fprintf(stderr, "text_field: %s\n", error->message);
        g_error_free(error);
    }
}

static void on_changed(GtkEditable* entry, gpointer unused) {
    (void)unused;
    write_text(gtk_entry_get_text(GTK_ENTRY(entry)));
    printf("changed %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
    fflush(stdout);
}

static gboolean on_map(GtkWidget* window, GdkEvent* event, gpointer entry) {
    (void)event;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    /* Without a window manager nobody gives the focus: take it, as a click would. */
    gdk_window_focus(gdk_window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(entry));
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
    printf("mapped\n");
    fflush(stdout);
    return FALSE;
}

static gboolean on_terminate(gpointer unused) {
    (void)unused;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: text_field <initial text> <text file>\n");
        return 2;
    }
    text_file = argv[2];
    gtk_init(&argc, &argv);
    /* Focusing an entry selects its text by default, and a paste would then replace it: the test wants the
     * text to land at the cursor beside what is there. */
    g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, NULL);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Dictation target");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 60);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), argv[1]);
    gtk_container_add(GTK_CONTAINER(window), entry);
    write_text(argv[1]);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), entry);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGTERM, on_terminate, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
