export const greeting = '经由 pellix 导入';
