/*
 * tree_list(TREE, FILE): a listing of the tree, for a build's dependency
 * on it: every name below TREE in byte order, depth first, with its
 * kind, mode, size, modification time and, for a symbolic link, its
 * target. Each name is written with its length before it, so that any
 * bytes it holds (a newline too) stand as they are. FILE is rewritten
 * only when the listing differs from what it holds, so that its own
 * modification time says when the tree last changed in a way that the
 * listing shows. 0, or -1 after a message on standard error.
 */
#ifndef QV_TREELIST_H
#define QV_TREELIST_H

int	tree_list(const char *tree, const char *file);

#endif
